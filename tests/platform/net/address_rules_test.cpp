// The port and loopback rules that the engine's own-listener check, the PAC
// fetcher and the settings readers all apply.
#include <gtest/gtest.h>

#include "platform/net/LoopbackAddress.h"
#include "platform/net/PortNumber.h"

namespace Tarnwick {
namespace {

TEST(AddressRules, PortNumbersAreOneTo65535) {
  for (long long port : {1LL, 80LL, 65535LL}) EXPECT_TRUE(isPortNumber(port)) << port;
  for (long long port : {0LL, -1LL, 65536LL, 1LL << 32, (1LL << 32) + 80}) EXPECT_FALSE(isPortNumber(port)) << port;
}

TEST(AddressRules, LoopbackListenerAddresses) {
  const struct {
    const char* host;
    bool local;
  } cases[] = {
      {"127.0.0.1", true},  {"127.255.0.9", true},    {"::1", true},         {"[::1]", true},
      {"0.0.0.0", true},    {"::", true},             {"[::]", true},        {"::ffff:127.0.0.2", true},
      {"128.0.0.1", false}, {"::ffff:10.0.0.1", false}, {"10.0.0.1", false}, {"localhost", false},
      {"", false},          {"[]", false},            {"::2", false},        {"127.0.0.1:80", false},
      {"127.1", true},      {"::1%lo", true},         {"::ffff:0.0.0.1", false}, {"1.2.3.4.5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackListenerAddress(c.host), c.local) << c.host;
}

}  // namespace
}  // namespace Tarnwick
