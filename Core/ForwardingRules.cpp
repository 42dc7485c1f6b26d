#include "Core/ForwardingRules.h"

#include <arpa/inet.h>
#include <fnmatch.h>

#include <Poco/String.h>

namespace Tarnwick {

namespace {

// A prefix length: decimal digits only (an empty text reads as 0), at most
// the family's bit count. Anything else is read as a mask address.
std::optional<Poco::Net::IPAddress> parseMask(const std::string& text, Poco::Net::IPAddress::Family family) {
  const unsigned bits = family == Poco::Net::IPAddress::IPv4 ? 32 : 128;
  if (text.size() <= 3 && text.find_first_not_of("0123456789") == std::string::npos) {
    const unsigned prefix = text.empty() ? 0 : static_cast<unsigned>(std::stoul(text));
    if (prefix <= bits) return Poco::Net::IPAddress(prefix, family);
  }
  return parseStrictAddress(text);
}

}  // namespace

std::optional<Poco::Net::IPAddress> parseStrictAddress(const std::string& text) {
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return Poco::Net::IPAddress(&v4, sizeof(v4));
  in6_addr v6;
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return Poco::Net::IPAddress(&v6, sizeof(v6));
  return std::nullopt;
}

bool maskedAddressEqual(const Poco::Net::IPAddress& host, const Poco::Net::IPAddress& pattern,
                        const Poco::Net::IPAddress& mask) {
  if (host.family() != pattern.family() || mask.family() != pattern.family()) return false;
  return (host & mask) == (pattern & mask);
}

namespace {

// A target host as every pattern compares it: lower case, and its address
// when it is one. Worked out once for all patterns of all rules.
struct TargetHost {
  explicit TargetHost(const std::string& host) : lower(Poco::toLower(host)), address(parseStrictAddress(lower)) {}
  std::string lower;
  std::optional<Poco::Net::IPAddress> address;
};

bool matchPattern(const TargetHost& host, const std::string& pattern) {
  if (pattern.empty()) return false;
  const std::string::size_type slash = pattern.find('/');
  if (slash != std::string::npos) {
    const auto patternAddress = host.address ? parseStrictAddress(pattern.substr(0, slash)) : std::nullopt;
    if (patternAddress) {
      const auto mask = parseMask(pattern.substr(slash + 1), patternAddress->family());
      if (mask) return maskedAddressEqual(*host.address, *patternAddress, *mask);
    }
  } else if (host.address) {
    const auto patternAddress = parseStrictAddress(pattern);
    if (patternAddress) {
      const unsigned bits = patternAddress->family() == Poco::Net::IPAddress::IPv4 ? 32 : 128;
      return maskedAddressEqual(*host.address, *patternAddress, Poco::Net::IPAddress(bits, patternAddress->family()));
    }
  }
  return fnmatch(pattern.c_str(), host.lower.c_str(), FNM_PATHNAME | FNM_LEADING_DIR | FNM_CASEFOLD) == 0;
}

std::optional<std::string> matchPatterns(const TargetHost& host,
                                         const google::protobuf::RepeatedPtrField<std::string>& patterns) {
  std::optional<std::string> decision;
  for (const std::string& pattern : patterns) {
    if (!pattern.empty() && pattern[0] == '!') {
      if (matchPattern(host, pattern.substr(1))) decision.reset();
    } else if (matchPattern(host, pattern)) {
      decision = pattern;
    }
  }
  return decision;
}

}  // namespace

bool matchHostPattern(const std::string& host, const std::string& pattern) {
  return matchPattern(TargetHost(host), pattern);
}

std::optional<std::string> matchTargetPatterns(const std::string& host,
                                               const google::protobuf::RepeatedPtrField<std::string>& patterns) {
  return matchPatterns(TargetHost(host), patterns);
}

std::optional<RuleMatch> selectForwardingRule(const google::protobuf::RepeatedPtrField<ForwardingRule>& rules,
                                              const std::string& host) {
  const TargetHost target(host);
  for (int i = 0; i < rules.size(); ++i) {
    const ForwardingRule& rule = rules[i];
    if (!rule.enabled()) continue;
    if (std::optional<std::string> decision = matchPatterns(target, rule.target_host_patterns()))
      return RuleMatch{i, std::move(*decision)};
  }
  return std::nullopt;
}

}  // namespace Tarnwick
