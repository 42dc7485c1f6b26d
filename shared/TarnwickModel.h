// What both programs need to agree on besides the constant names: the
// registered defaults of the application-group suite and the error log's place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Tarnwick {

class DefaultsSuite;

class TWTarnwickModel {
 public:
  TWTarnwickModel() = delete;

  // The registered ports: what an absent "LocalPort" or "RemotePort" reads.
  static constexpr int64_t kRegisteredLocalPort = 8079;
  static constexpr int64_t kRegisteredRemotePort = 8080;

  // Registers "LocalPort" 8079, "RemotePort" 8080, "AllowBasicMethod" YES and
  // "KeepErrorLog" YES on the application-group suite (or on `suite`) for this
  // process. Call before the first read of these keys.
  static void registerAppGroupDefaults();
  static void registerAppGroupDefaults(DefaultsSuite& suite);

  // <group container>/Library/Logs/Tarnwick/error.log; nothing without a
  // group container. Creates no folder below the container.
  static std::optional<std::string> errorLogFilePath();

  // The build number ("CFBundleVersion") of this program. Both programs
  // carry it as a record in their executable file, where
  // `bundleVersionOfExecutable` finds it without running the program.
  static std::string bundleVersion();
  static std::optional<std::string> bundleVersionOfExecutable(const std::string& path);
};

}  // namespace Tarnwick
