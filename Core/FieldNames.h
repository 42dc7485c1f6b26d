// Header field names (and the tokens that name them) compare without regard
// to letter case; ASCII only, as the protocol's names are.
#pragma once

#include <string_view>

#include <Poco/Ascii.h>

namespace Tarnwick {

inline bool equalsIgnoringCase(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (Poco::Ascii::toLower(text[i]) != Poco::Ascii::toLower(word[i])) return false;
  return true;
}

}  // namespace Tarnwick
