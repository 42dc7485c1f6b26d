// The engine on real loopback sockets: binding, restarts, statistics and
// bounded stops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include "tests/fixtures/EngineFixture.h"

#include <cstdio>

namespace Tarnwick::Testing {
namespace {

const std::string kGet = "GET http://example.invalid/ HTTP/1.1\r\nHost: example.invalid\r\n\r\n";

TEST(Server, FreshEngineReportsInitialRecord) {
  EngineFixture engine(directSettings(), false);
  const Statistics s = engine.server().GetStatistics();
  EXPECT_EQ(s.serverStatus, Stopped);
  EXPECT_EQ(s.boundPort, 0);
  EXPECT_EQ(s.ipv4State, NotListening);
  EXPECT_EQ(s.ipv6State, NotListening);
  EXPECT_EQ(s.requestCount, 0u);
  EXPECT_EQ(s.lastSerialNumber, 0u);
  EXPECT_TRUE(engine.listener().statuses().empty());
}

TEST(Server, StartOnPortZeroBindsBothListenersOnOnePort) {
  EngineFixture engine;
  const Statistics s = engine.server().GetStatistics();
  EXPECT_EQ(s.serverStatus, NoRequests);
  EXPECT_EQ(s.ipv4State, Listening);
  EXPECT_EQ(s.ipv6State, Listening);
  ASSERT_NE(s.boundPort, 0);
  EXPECT_EQ(engine.listener().statuses(), std::vector<uint32_t>{NoRequests});
  EXPECT_EQ(engine.listener().logs(), std::vector<std::string>{"Tarnwick starts at port " + std::to_string(s.boundPort)});
  // Both addresses answer.
  EXPECT_EQ(statusOf(rawExchange(s.boundPort, kGet, "127.0.0.1")), 503);
  EXPECT_EQ(statusOf(rawExchange(s.boundPort, kGet, "::1")), 503);
}

// A real client through the engine gets the engine's answer.
TEST(Server, CurlThroughEngineGetsAnAnswer) {
  EngineFixture engine;
  const std::string command = "curl -s -o /dev/null -w '%{http_code}' --max-time 20 -x http://127.0.0.1:" +
                              std::to_string(engine.port()) + " http://example.invalid/";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char code[16] = {};
  const size_t n = fread(code, 1, sizeof(code) - 1, pipe);
  pclose(pipe);
  EXPECT_EQ(std::string(code, n), "503");
  ASSERT_TRUE(engine.listener().waitForFinished(1));
  EXPECT_EQ(engine.listener().finished()[0].http_status(), 503u);
}

}  // namespace
}  // namespace Tarnwick::Testing
