#include "service/BypassPatterns.h"

#include <cctype>

#include <glib.h>

#include "Core/ForwardingRules.h"

namespace Tarnwick {

namespace {

bool isBypassSeparator(char c) { return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string trimmed(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

bool hasWildcard(const std::string& text) { return text.find_first_of("*?[") != std::string::npos; }

// Letters, digits, "-", "_" and inner dots: what a domain name is made of.
bool isDomainName(const std::string& text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  return text.find("..") == std::string::npos;
}

bool isPrefixOrMask(const std::string& text, unsigned bits) {
  if (!text.empty() && text.size() <= 3 && text.find_first_not_of("0123456789") == std::string::npos)
    return std::stoul(text) <= bits;
  return parseStrictAddress(text).has_value();
}

}  // namespace

std::vector<std::string> splitBypassPatterns(const std::string& text) {
  std::vector<std::string> patterns;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = start;
    while (end < text.size() && !isBypassSeparator(text[end])) ++end;
    std::string piece = trimmed(text.substr(start, end - start));
    if (!piece.empty() && g_utf8_validate(piece.data(), static_cast<gssize>(piece.size()), nullptr))
      patterns.push_back(std::move(piece));
    start = end + 1;
  }
  return patterns;
}

std::vector<std::string> enginePatterns(const std::string& written) {
  const bool negated = !written.empty() && written[0] == '!';
  const std::string prefix = negated ? "!" : "";
  std::string name = negated ? written.substr(1) : written;
  if (!name.empty() && name[0] == '.') name.erase(0, 1);
  if (!isDomainName(name) || parseStrictAddress(name)) return {written};
  return {prefix + name, prefix + "*." + name};
}

std::optional<std::string> whyPatternNeverMatches(const std::string& written) {
  const std::string pattern = !written.empty() && written[0] == '!' ? written.substr(1) : written;
  if (pattern.empty()) return "it names no host";
  if (pattern.find("://") != std::string::npos) return "it is a URL: write the host name alone";
  if (const size_t slash = pattern.find('/'); slash != std::string::npos) {
    const auto address = parseStrictAddress(pattern.substr(0, slash));
    if (!address) return "a host name has no \"/\": write the host name alone, or an address/prefix";
    const unsigned bits = address->family() == Poco::Net::IPAddress::IPv4 ? 32 : 128;
    if (!isPrefixOrMask(pattern.substr(slash + 1), bits))
      return "its prefix is no number up to " + std::to_string(bits) + " and no mask";
    return std::nullopt;
  }
  if (pattern.find(':') != std::string::npos && !hasWildcard(pattern) && !parseStrictAddress(pattern))
    return "a host name has no port: write the host name alone";
  if (pattern.find('@') != std::string::npos) return "a host name has no \"@\"";
  return std::nullopt;
}

}  // namespace Tarnwick
