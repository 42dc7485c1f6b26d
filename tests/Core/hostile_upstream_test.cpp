// Hostile upstreams against the whole engine: origins and parents that keep
// sending interim answers, trickle their head, or switch protocols unasked. Each case has the
// answer the client gets and the time within which it gets it. (Challenges
// that cannot be answered are in the parent-authorisation table.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "tests/fixtures/Bytes.h"
#include "tests/fixtures/EngineFixture.h"
#include "tests/fixtures/RawHttp.h"
#include "tests/fixtures/RawPeer.h"

namespace Tarnwick {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using Testing::RawPeer;

constexpr int kSessionTimeout = 2;  // seconds
const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Reads the request head, then sends `answer`; with `every` set, again and
// again at that pace (no pace: as fast as the socket takes it) until the
// engine goes away.
RawPeer::Script answering(std::string answer, bool repeat = false, std::chrono::milliseconds every = 0ms) {
  return [answer, repeat, every](Poco::Net::StreamSocket& socket) {
    std::string rest;
    Testing::receiveHead(socket, rest);
    do {
      Testing::sendAll(socket, answer);
      if (every.count() > 0) std::this_thread::sleep_for(every);
    } while (repeat);
    Testing::receiveAll(socket);
  };
}

struct Case {
  const char* name;
  RawPeer::Script peer;
  bool viaParent;
  std::string request;  // "{t}" stands for the peer's authority
  int status;
  const char* body;  // a part of the answer's body
  int serverStatus;
};

std::vector<Case> cases() {
  const std::string get = "GET http://{t}/ HTTP/1.1\r\nHost: {t}\r\n\r\n";
  // Larger than the socket buffers, so a peer that never reads it stalls it.
  const std::string bigPost = "POST http://{t}/ HTTP/1.1\r\nHost: {t}\r\nContent-Length: 33554432\r\n\r\n" +
                              std::string(32 << 20, 'x');
  const std::string upgrade = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
  return {
      {"100 Continue every 200 ms from an origin", answering(kContinue, true, 200ms), false, get, 503, "Timeout",
       ConnectingDirectly},
      {"100 Continue every 200 ms from a parent", answering(kContinue, true, 200ms), true, get, 503, "Timeout",
       ConnectionFailing},
      {"a flood of 100 Continue as fast as it goes", answering(kContinue, true), false, get, 503, "Timeout",
       ConnectingDirectly},
      {"103 Early Hints every 200 ms",
       answering("HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n", true, 200ms), false, get, 503,
       "Timeout", ConnectingDirectly},
      {"a final head one byte every 100 ms",
       [](Poco::Net::StreamSocket& socket) {
         std::string rest;
         Testing::receiveHead(socket, rest);
         const std::string head = "HTTP/1.1 200 OK\r\nX-Slow: " + std::string(1000, 'a') + "\r\n\r\n";
         for (char c : head) {
           Testing::sendAll(socket, std::string(1, c));
           std::this_thread::sleep_for(100ms);
         }
       },
       false, get, 503, "Timeout", ConnectingDirectly},
      {"100 Continue every 200 ms while the body is not read", answering(kContinue, true, 200ms), false, bigPost, 503,
       "Timeout", ConnectingDirectly},
      {"101 to a GET from an origin", answering(upgrade), false, get, 502, "switched protocols", ConnectingDirectly},
      {"101 to a GET from a parent", answering(upgrade), true, get, 502, "switched protocols", NoRequests},
      {"101 to a CONNECT through a parent", answering(upgrade), true, "CONNECT {t} HTTP/1.1\r\nHost: {t}\r\n\r\n", 502,
       "switched protocols", NoRequests},
  };
}

Settings settingsFor(bool viaParent, uint16_t peerPort) {
  Settings settings;
  if (viaParent) {
    settings = Testing::viaParent("127.0.0.1", peerPort, ProxyAuthOptions());
  } else {
    settings = Testing::directSettings();
    settings.mutable_server()->set_connect_localhost_directly(false);
  }
  settings.mutable_server()->set_http_session_timeout(kSessionTimeout);
  return settings;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

TEST(HostileUpstream, EachGetsItsAnswerWithinTheSessionTimeout) {
  for (Case& c : cases()) {
    SCOPED_TRACE(c.name);
    RawPeer peer(c.peer);
    Testing::EngineFixture engine(settingsFor(c.viaParent, peer.port()));
    // A CONNECT through the parent names some target; the parent is the peer.
    const std::string request = replaceAll(c.request, "{t}", c.viaParent ? "origin.test:80" : peer.authority());
    const auto start = Clock::now();
    const std::string answer = Testing::rawExchange(engine.port(), request, "127.0.0.1", 20s);
    const auto took = Clock::now() - start;
    EXPECT_EQ(Testing::statusOf(answer), c.status) << answer.substr(0, 300);
    EXPECT_THAT(answer, HasSubstr(c.body));
    EXPECT_THAT(answer, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
    EXPECT_LT(took, std::chrono::seconds(kSessionTimeout + 3));
    if (!engine.listener().waitForFinished(1)) {
      ADD_FAILURE() << "no record";  // and on with the next case
      continue;
    }
    const FinishedRequestInfo info = engine.listener().finished().at(0);
    EXPECT_EQ(info.http_status(), static_cast<uint32_t>(c.status));
    EXPECT_EQ(info.result_type(), RequestLogLevel::COMMUNICATION_FAILURE);
    // A flood is counted, not kept line by line.
    EXPECT_LT(info.communication_dump().size(), 8192u) << info.communication_dump().substr(0, 2000);
    EXPECT_EQ(engine.server().GetStatistics().serverStatus, c.serverStatus);
  }
}

}  // namespace
}  // namespace Tarnwick
