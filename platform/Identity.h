// Identifiers by which the two programs, their files and their messages find
// each other. Scripts and users rely on these values; never change them.
#pragma once

namespace Tarnwick {

inline constexpr char kSharedIdentifierPrefix[] = "org.tarnwick.Tarnwick";
inline constexpr char kTeamIdentifier[] = "TARNWICK";
inline constexpr char kApplicationGroupIdentifier[] = "TARNWICK.org.tarnwick.Tarnwick";
inline constexpr char kSettingsBundleIdentifier[] = "org.tarnwick.Tarnwick";
inline constexpr char kServiceBundleIdentifier[] = "org.tarnwick.Tarnwick.service";

}  // namespace Tarnwick
