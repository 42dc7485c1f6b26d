// Matching of a request's target host against the host patterns of the
// forwarding rules: addresses, address/prefix, address/mask and shell-style
// wildcards, with "!" taking a host out again.
#pragma once

#include <optional>
#include <string>

#include <Poco/Net/IPAddress.h>
#include <google/protobuf/repeated_field.h>

#include "settings.pb.h"

namespace Tarnwick {

// Strict address text: four dotted decimal numbers (no octal, hexadecimal or
// short forms) or IPv6 text; anything else gives nothing.
std::optional<Poco::Net::IPAddress> parseStrictAddress(const std::string& text);

// (host AND mask) == (pattern AND mask); addresses of different families
// never compare equal.
bool maskedAddressEqual(const Poco::Net::IPAddress& host, const Poco::Net::IPAddress& pattern,
                        const Poco::Net::IPAddress& mask);

// Whether one pattern (without a leading "!") accepts `host`. Letter case
// does not matter.
bool matchHostPattern(const std::string& host, const std::string& pattern);

// The pattern that decided a match of `host`, or nothing: the last pattern
// that matches decides, a matching "!pattern" taking the host out again.
std::optional<std::string> matchTargetPatterns(const std::string& host,
                                               const google::protobuf::RepeatedPtrField<std::string>& patterns);

// The first enabled rule whose patterns accept `host`: its place in `rules`
// and the pattern that decided.
struct RuleMatch {
  int index = -1;
  std::string pattern;
};
std::optional<RuleMatch> selectForwardingRule(const google::protobuf::RepeatedPtrField<ForwardingRule>& rules,
                                              const std::string& host);

}  // namespace Tarnwick
