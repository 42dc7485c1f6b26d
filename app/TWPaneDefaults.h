// Texts and numbers of the shared defaults as the panes hold them: no value
// (nothing stored, or a value that is not a text) or a text. Writing no value
// removes the key.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>

#include "platform/DefaultsSuite.h"

namespace Tarnwick {

inline std::optional<QString> readText(const DefaultsSuite& suite, const char* key) {
  auto text = suite.stringForKey(key);
  if (!text) return std::nullopt;
  return QString::fromStdString(*text);
}

// The values a pane writes for a text, a number and a switch it holds.
inline std::optional<DefaultsValue> textValue(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  return std::optional<DefaultsValue>(std::in_place, std::in_place_type<std::string>, text->toStdString());
}

inline std::optional<DefaultsValue> numberValue(const std::optional<int64_t>& number) {
  if (!number) return std::nullopt;
  return std::optional<DefaultsValue>(std::in_place, std::in_place_type<int64_t>, *number);
}

inline std::optional<DefaultsValue> boolValue(bool on) {
  return std::optional<DefaultsValue>(std::in_place, std::in_place_type<bool>, on);
}

}  // namespace Tarnwick
