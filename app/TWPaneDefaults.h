// Texts of the shared defaults as the panes hold them: no value (nothing
// stored, or a value that is not a text) or a text. Writing no value removes
// the key.
#pragma once

#include <QString>
#include <optional>

#include "platform/DefaultsSuite.h"

namespace Tarnwick {

inline std::optional<QString> readText(const DefaultsSuite& suite, const char* key) {
  auto text = suite.stringForKey(key);
  if (!text) return std::nullopt;
  return QString::fromStdString(*text);
}

inline void writeText(DefaultsSuite& suite, const char* key, const std::optional<QString>& text) {
  if (text)
    suite.setString(key, text->toStdString());
  else
    suite.removeObject(key);
}

}  // namespace Tarnwick
