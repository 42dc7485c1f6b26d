// The values of the defaults suite and the platform's conversions between
// them, used by the suite's typed reads and by anyone who holds a value that
// came from elsewhere.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace Tarnwick {

// A stored or registered value: a JSON boolean, integer, other number or string.
using DefaultsValue = std::variant<bool, int64_t, double, std::string>;
using DefaultsDictionary = std::map<std::string, DefaultsValue>;
// Keys to write in one go; no value removes the key.
using DefaultsChanges = std::map<std::string, std::optional<DefaultsValue>>;

//   bool: true for a non-zero number, or a string whose first non-blank
//         character (after a sign and leading zeros) is Y, y, T, t or 1-9.
//   integer: numbers truncate, true is 1, a string gives its leading decimal
//         integer ("9000" -> 9000, "abc" -> 0).
bool defaultsBoolValue(const DefaultsValue& value);
int64_t defaultsIntegerValue(const DefaultsValue& value);

}  // namespace Tarnwick
