#include "Core/ProxyChallenge.h"

namespace Tarnwick {

const std::string kProxyAuthenticate = "Proxy-Authenticate";

namespace {

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Only ASCII letters fold; bytes of 128 and above compare as they are.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string schemeWord(const std::string& challenge) {
  std::string word;
  for (char c : challenge) {
    if (isAsciiSpace(c) || word.size() == 32) break;
    word += c > ' ' && c < 127 ? c : '?';
  }
  return word;
}

bool matchChallenge(const std::string& value, const std::string& scheme, std::string& params) {
  const size_t n = scheme.size();
  if (value.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (asciiLower(value[i]) != asciiLower(scheme[i])) return false;
  }
  if (value.size() > n) {
    if (!isAsciiSpace(value[n])) return false;
    if (value.size() > n + 1) params = value.substr(n + 1);
  }
  return true;
}

bool findChallenge(const Poco::Net::HTTPResponse& response, const std::string& scheme, std::string& params) {
  params.clear();
  bool found = false;
  forEachChallenge(response, [&](const std::string& value) {
    found = matchChallenge(value, scheme, params);
    return !found;
  });
  return found;
}

}  // namespace Tarnwick
