// What the service makes of the shared defaults and the keychain item: the
// engine's Settings and the patterns of "BypassPatterns"; and the clean-up of
// the error log's old place.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/DefaultsSuite.h"
#include "platform/Keychain.h"
#include "service/BypassPatterns.h"
#include "settings.pb.h"

namespace Tarnwick {

// The rule "bypass" (direct, the patterns of "BypassPatterns") and the rule
// "default" ("*", the PAC URL or the parent proxy, then direct), with the
// credentials of the keychain item. Lines about ignored values, and about a
// RemoteHost written as a URL or with its port (whose host and port are
// used), go to `log`.
Settings buildSettings(const DefaultsSuite& defaults, const KeychainLookup& credentials, int64_t maxConnections,
                       const std::function<void(const std::string&)>& log);

// What keeps the settings file from being applied on a reload: the file
// cannot be read (DefaultsSuite::fileProblem), or it holds a value that the
// settings' value rules refuse (shared/SettingsValues.h), named as it stands
// in the file.
std::optional<std::string> settingsFileProblem(const DefaultsSuite& defaults);

// One line for each pattern of "BypassPatterns" that can never match a host.
std::vector<std::string> unmatchableBypassPatterns(const DefaultsSuite& defaults);

// Removes "error.log" and "error.log.*" directly in `folder`, only when
// "error.log" is there (the error log's place before it moved).
void removeOldErrorLogs(const std::string& folder);

}  // namespace Tarnwick
