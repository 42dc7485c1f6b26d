#include "Core/HopByHop.h"

#include <Poco/Ascii.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <string_view>
#include <vector>

#include "Core/FieldNames.h"

namespace Tarnwick {

namespace {

constexpr std::array<std::string_view, 8> kHopByHopNames = {"Connection",         "Keep-Alive", "Proxy-Connection",
                                                            "Proxy-Authenticate", "TE",         "Trailer",
                                                            "Transfer-Encoding",  "Upgrade"};

// The names listed in the Connection fields, trimmed, the empty ones left
// out. Views into `fields`.
std::vector<std::string_view> connectionTokens(const Poco::Net::NameValueCollection& fields) {
  std::vector<std::string_view> names;
  for (const auto& [name, value] : fields) {
    if (!equalsIgnoringCase(name, "Connection")) continue;
    std::string_view rest(value);
    for (;;) {
      const size_t comma = rest.find(',');
      std::string_view token = rest.substr(0, comma);
      while (!token.empty() && Poco::Ascii::isSpace(token.front())) token.remove_prefix(1);
      while (!token.empty() && Poco::Ascii::isSpace(token.back())) token.remove_suffix(1);
      if (!token.empty()) names.push_back(token);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return names;
}

bool listedIn(const std::string& name, const std::vector<std::string_view>& names) {
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view listed) { return equalsIgnoringCase(name, listed); });
}

// Length of "scheme://authority" at the start of `target`, 0 when there is none.
size_t schemeAndAuthorityLength(const std::string& target) {
  size_t colon = target.find("://");
  if (colon == std::string::npos || colon == 0) return 0;
  for (size_t i = 0; i < colon; ++i) {
    char c = target[i];
    bool schemeChar = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    if (!schemeChar) return 0;
  }
  size_t end = target.find_first_of("/?#", colon + 3);
  return end == std::string::npos ? target.size() : end;
}

}  // namespace

void copyEndToEndFields(const Poco::Net::NameValueCollection& from, Poco::Net::NameValueCollection& to) {
  // Every request copies two heads: the names are compared in place, with
  // no set of them built.
  const std::vector<std::string_view> listed = connectionTokens(from);
  for (const auto& field : from) {
    const std::string& name = field.first;
    const bool hopByHop = std::any_of(kHopByHopNames.begin(), kHopByHopNames.end(),
                                      [&](std::string_view fixed) { return equalsIgnoringCase(name, fixed); });
    if (!hopByHop && !listedIn(name, listed)) to.add(name, field.second);
  }
}

void removeProxyHeaders(Poco::Net::NameValueCollection& headers) {
  static const std::string prefix = "Proxy-";
  std::vector<std::string> names;
  for (const auto& field : headers)
    if (field.first.compare(0, prefix.size(), prefix) == 0) names.push_back(field.first);
  for (const std::string& name : names) headers.erase(name);
}

std::string originForm(const std::string& target) {
  size_t prefix = schemeAndAuthorityLength(target);
  if (prefix == 0) return target;
  size_t fragment = target.find('#', prefix);
  std::string rest = target.substr(prefix, fragment == std::string::npos ? std::string::npos : fragment - prefix);
  if (rest.empty() || rest[0] != '/') rest.insert(0, "/");
  return rest;
}

std::string withoutUserInfo(const std::string& target) {
  const size_t prefix = schemeAndAuthorityLength(target);
  size_t start = 0;
  size_t end = target.size();
  if (prefix > 0) {
    start = target.find("://") + 3;
    end = prefix;
  } else if (target.find('/') != std::string::npos) {
    return target;
  }
  const size_t at = target.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return target;
  return target.substr(0, start) + target.substr(at + 1);
}

std::string absoluteFormWithPath(const std::string& target) {
  size_t prefix = schemeAndAuthorityLength(target);
  if (prefix == 0 || (prefix < target.size() && target[prefix] == '/')) return target;
  std::string result = target;
  result.insert(prefix, "/");
  return result;
}

bool isIdempotentMethod(const std::string& method) {
  static const std::set<std::string> kIdempotent = {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"};
  return kIdempotent.count(method) != 0;
}

}  // namespace Tarnwick
