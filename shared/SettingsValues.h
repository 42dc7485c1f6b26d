// What a value of each settings key must be, for everyone who reads or
// writes the settings file: the service (which refuses a file that breaks
// these rules on a reload), the settings import (which refuses to write one)
// and the port fields of the window. One place decides what is valid:
//   a port is a whole number from 1 to 65535, or a text of nothing but one;
//   a text key holds a text;
//   a boolean key holds a boolean, a number, or a text that reads as one
//   (YES, no, true, 0, ...).
// Keys that no part of the system reads have no rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DefaultsValue.h"

namespace Tarnwick {

enum class TWSettingKind { Port, Text, Boolean };

struct TWSettingKey {
  const char* key;
  TWSettingKind kind;
};

// Every key of the settings file that the system reads: ports, then texts,
// then booleans.
const std::vector<TWSettingKey>& settingKeys();

// The kind of a settings key; nothing for a key that no part of the system reads.
std::optional<TWSettingKind> settingKind(std::string_view key);

// The port that `value` gives, or nothing when it is no port.
std::optional<uint16_t> settingPort(const DefaultsValue& value);

// Why `value` cannot be the value of `key` ("no port from 1 to 65535", "no
// text", "no boolean"); nothing when it can, or when the key has no rule.
std::optional<std::string> settingValueProblem(std::string_view key, const DefaultsValue& value);

}  // namespace Tarnwick
