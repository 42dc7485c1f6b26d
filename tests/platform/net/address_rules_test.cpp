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
  for (const char* host :
       {"127.0.0.1", "127.255.0.9", "127.1", "::1", "[::1]", "::1%lo", "0.0.0.0", "::", "[::]", "::ffff:127.0.0.2"})
    EXPECT_TRUE(isLoopbackListenerAddress(host)) << host;
  for (const char* host : {"128.0.0.1", "10.0.0.1", "::2", "::ffff:10.0.0.1", "::ffff:0.0.0.1", "localhost", "", "[]",
                           "127.0.0.1:80", "1.2.3.4.5"})
    EXPECT_FALSE(isLoopbackListenerAddress(host)) << host;
}

}  // namespace
}  // namespace Tarnwick
