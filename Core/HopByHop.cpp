#include "Core/HopByHop.h"

#include <Poco/String.h>
#include <Poco/StringTokenizer.h>

#include <array>
#include <cctype>
#include <set>
#include <vector>

namespace Tarnwick {

namespace {

const std::array<const char*, 8> kHopByHopNames = {"Connection",         "Keep-Alive", "Proxy-Connection",
                                                   "Proxy-Authenticate", "TE",         "Trailer",
                                                   "Transfer-Encoding",  "Upgrade"};

using NameSet = std::set<std::string, Poco::CILess>;

NameSet connectionTokens(const Poco::Net::NameValueCollection& fields) {
  NameSet names;
  for (const auto& [name, value] : fields) {
    if (Poco::icompare(name, "Connection") != 0) continue;
    Poco::StringTokenizer tokens(value, ",", Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    names.insert(tokens.begin(), tokens.end());
  }
  return names;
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
  // Built once: every request copies two heads.
  static const NameSet hopByHop(kHopByHopNames.begin(), kHopByHopNames.end());
  const NameSet listed = connectionTokens(from);
  for (const auto& [name, value] : from) {
    if (hopByHop.count(name) == 0 && listed.count(name) == 0) to.add(name, value);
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
