// Matching of target hosts against forwarding-rule patterns.
#include <gtest/gtest.h>

#include "Core/ForwardingRules.h"

namespace Tarnwick {
namespace {

// Rows are filled by position, and host and pattern have the same type, so swapping them compiles
// and tests the wrong direction.
struct PatternCase {
  const char* host;
  const char* pattern;
  bool matches;
};

TEST(ForwardingRules, OnePattern) {
  const PatternCase cases[] = {
      {"example.com", "", false},
      {"", "*", true},
      {"10.1.2.3", "*", true},
      {"example.com", "*.com", true},
      {"example.com", "EXAMPLE.com", true},  // case does not matter
      {"www.example.com", "*.example.com", true},
      {"example.com", "*.example.com", false},
      {"a.b", "?.b", true},
      {"host/extra", "host", true},  // a rest starting with "/" is ignored
      {"host", "ho/st", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.1", "127.1", false},    // no short forms
      {"8.8.8.8", "010.8.8.8", false},  // no octal
      {"10.8.8.8", "010.8.8.8", false},
      {"10.200.1.1", "10.0.0.0/8", true},
      {"11.0.0.1", "10.0.0.0/8", false},
      {"10.200.1.1", "10.0.0.0/255.0.0.0", true},
      {"11.0.0.1", "10.0.0.0/255.0.0.0", false},
      {"10.0.0.1", "10.0.0.0/33", false},  // neither a prefix nor a mask address
      {"192.168.7.9", "0.0.0.0/0", true},
      {"192.168.7.9", "10.0.0.0/", true},  // empty prefix is 0
      {"192.168.7.9", "10.0.0.0/32", false},
      {"10.0.0.0", "10.0.0.0/32", true},
      {"10.0.0.1", "10.0.0.0/+8", false},
      {"::1", "::1", true},
      {"::1", "0:0:0:0:0:0:0:1", true},
      {"2001:db8::1", "2001:DB8::/32", true},
      {"2001:db9::1", "2001:db8::/32", false},
      {"2001:db8::1", "2001:db8::1/128", true},
      {"2001:db8::2", "2001:db8::1/128", false},
      {"2001:db8::2", "2001:db8::/127", false},
      {"2001:db8::1", "2001:db8::/127", true},
      {"2001:db8::1", "2001:db8::/129", false},
      {"2001:db8::1", "2001:db8::/ffff:ffff::", true},
      {"2001:db8:ffff::1", "2001:db8::/ffff:ffff::", true},
      {"::1", "127.0.0.1", false},  // other family: no match, no error
      {"127.0.0.1", "::1", false},
      {"127.0.0.1", "::/0", false},
      {"10.0.0.1", "10.0.0.0/ffff::", false},  // mask of the other family
      {"example.com", "10.0.0.0/8", false},
      {"10.0.0.0/8", "10.0.0.0/8", true},  // not an address host: only the texts compare
      {"example.com", "[a-f]xample.com", true},
  };
  for (const PatternCase& c : cases)
    EXPECT_EQ(matchHostPattern(c.host, c.pattern), c.matches) << c.host << " against " << c.pattern;
}

struct ListCase {
  const char* host;
  std::vector<std::string> patterns;
  // Holds the deciding pattern's text rather than a flag, since several entries of one list can
  // match the same host.
  const char* decision;  // nullptr: no match
};

TEST(ForwardingRules, PatternList) {
  const ListCase cases[] = {
      {"a.corp.example", {"*.corp.example", "!b.corp.example"}, "*.corp.example"},
      {"b.corp.example", {"*.corp.example", "!b.corp.example"}, nullptr},
      {"b.corp.example", {"!b.corp.example", "*.corp.example"}, "*.corp.example"},
      {"a.corp.example", {"!"}, nullptr},
      {"a.corp.example", {"*", "!"}, "*"},
      {"127.0.0.1", {"127.0.0.1", "::1"}, "127.0.0.1"},  // the list goes on past the other family
      {"::1", {"127.0.0.1", "::1"}, "::1"},
      {"::1", {"::1", "127.0.0.1"}, "::1"},
      {"localhost", {"127.0.0.1", "::1"}, nullptr},
      {"10.1.1.1", {"10.0.0.0/8", "!10.1.0.0/16", "10.1.1.1"}, "10.1.1.1"},
      {"10.1.1.2", {"10.0.0.0/8", "!10.1.0.0/16", "10.1.1.1"}, nullptr},
      {"x", {}, nullptr},
  };
  for (const ListCase& c : cases) {
    google::protobuf::RepeatedPtrField<std::string> patterns(c.patterns.begin(), c.patterns.end());
    const std::optional<std::string> decision = matchTargetPatterns(c.host, patterns);
    // The expected null pointer must not reach the string comparison, hence the branch. value_or
    // turns a missing decision into a readable failure, and *decision is evaluated only when the
    // expectation fails, so when it holds a value.
    if (c.decision)
      EXPECT_EQ(decision.value_or("<none>"), c.decision) << c.host;
    else
      EXPECT_FALSE(decision) << c.host << " decided by " << *decision;
  }
}

TEST(ForwardingRules, StrictAddressParsing) {
  for (const char* text : {"127.0.0.1", "0.0.0.0", "255.255.255.255", "::", "fe80::1", "::ffff:10.0.0.1"})
    EXPECT_TRUE(parseStrictAddress(text)) << text;
  for (const char* text :
       {"", "127.1", "0x7f.0.0.1", "017.0.0.1", "256.0.0.1", "1.2.3.4.5", " 1.2.3.4", "::g", "localhost", "1.2.3.4/8"})
    EXPECT_FALSE(parseStrictAddress(text)) << text;
}

}  // namespace
}  // namespace Tarnwick
