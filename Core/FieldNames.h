// Header field names (and the tokens that name them) compare without regard
// to letter case; ASCII only, as the protocol's names are.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <Poco/Net/NameValueCollection.h>

namespace Tarnwick {

// Asked of every field of every head several times: equal bytes are
// passed at once, and two bytes that differ only in the case bit must be
// the two cases of one letter.
inline bool equalsIgnoringCase(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto a = static_cast<unsigned char>(text[i]);
    const auto b = static_cast<unsigned char>(word[i]);
    if (a == b) continue;
    const auto lower = static_cast<unsigned char>(a | 0x20);
    if (lower != (b | 0x20) || lower < 'a' || lower > 'z') return false;
  }
  return true;
}

// The value of the first field named `name`, nullptr when there is none:
// what the library's get and has find, without their out-of-line
// comparison of every name before it.
inline const std::string* firstField(const Poco::Net::NameValueCollection& fields, std::string_view name) {
  for (const auto& [fieldName, value] : fields)
    if (equalsIgnoringCase(fieldName, name)) return &value;
  return nullptr;
}

}  // namespace Tarnwick
