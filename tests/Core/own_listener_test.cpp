// Candidates that are the engine's own listener (a parent, a PAC entry or a
// direct target at one of this machine's names with the bound port): never
// tried, so a misconfiguration cannot make every request call itself.
#include <dirent.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tests/fixtures/EngineFixture.h"
#include "tests/fixtures/OriginServer.h"
#include "tests/fixtures/ScriptedPac.h"

namespace Tarnwick::Testing {
namespace {

// Points an engine's candidates back at the port it listens on and checks the outcome from several
// sides: the client's reply, the listener's record, the statistics and the origin's request count.
// A rule, and in one case a PAC delegate, supplies the candidates, and a raw request then goes in
// through that same port. Re-entry would show as extra counted requests, and requests piling up as
// extra threads, counted from the entries of /proc/self/task. Thread counts are compared with a
// baseline taken once the engine and the origin are up.
int threadCount() {
  int count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(tasks))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(tasks);
  }
  return count;
}

ProxySpec parent(const std::string& host, uint32_t port) {
  ProxySpec spec;
  spec.set_type(ProxyType::HTTP);
  spec.set_host(host);
  spec.set_port(port);
  return spec;
}

// `localDirectly`: targets on this machine go direct whatever the rule says.
Settings rule(const std::vector<ProxySpec>& specs, bool tryDirect, bool tryPac, bool localDirectly = false) {
  Settings settings = ruleSettings(specs, tryDirect, tryPac);
  // Off by default, so that a local target such as the origin or the engine itself is reached only
  // as the rule's own flags allow.
  settings.mutable_server()->set_connect_localhost_directly(localDirectly);
  return settings;
}

TEST(OwnListener, SuchCandidatesAreRefusedAndTheNextOneIsTried) {
  EngineFixture engine;
  const uint16_t own = engine.port();
  ASSERT_NE(own, 0);
  OriginServer origin;
  const std::string ownText = std::to_string(own);
  const std::string parentLine = "is Tarnwick's own listener: the request would come back here.";
  // clang-format off
  struct Case {
    std::string name;
    std::vector<ProxySpec> specs;
    std::vector<ProxySpec> pac;  // with try_pac_url when not empty
    bool tryDirect;
    std::string request;
    int status;
    std::string line;  // a dump line of the refusal
  } cases[] = {
      {"parent 127.0.0.1, no direct", {parent("127.0.0.1", own)}, {}, false, "GET http://www.example.invalid/ ", 503,
       "    The parent proxy http://127.0.0.1:" + ownText + " " + parentLine},
      {"parent localhost, then direct", {parent("LocalHost", own)}, {}, true, "GET " + origin.url("/next") + " ", 200,
       "    The parent proxy http://LocalHost:" + ownText + " " + parentLine},
      {"parent ::1", {parent("::1", own)}, {}, false, "GET http://www.example.invalid/ ", 503,
       "    The parent proxy http://::1:" + ownText + " " + parentLine},
      {"parent [::1]", {parent("[::1]", own)}, {}, false, "GET http://www.example.invalid/ ", 503,
       "    The parent proxy http://[::1]:" + ownText + " " + parentLine},
      {"parent 127.0.0.2", {parent("127.0.0.2", own)}, {}, false, "GET http://www.example.invalid/ ", 503,
       "    The parent proxy http://127.0.0.2:" + ownText + " " + parentLine},
      {"parent 0.0.0.0", {parent("0.0.0.0", own)}, {}, false, "GET http://www.example.invalid/ ", 503,
       "    The parent proxy http://0.0.0.0:" + ownText + " " + parentLine},
      {"parent ::", {parent("::", own)}, {}, false, "GET http://www.example.invalid/ ", 503,
       "    The parent proxy http://:::" + ownText + " " + parentLine},
      {"PAC entry, then the configured parent", {parent("127.0.0.1", 1)}, {parent("127.0.0.1", own)}, false,
       "GET http://www.example.invalid/ ", 503, "    The parent proxy http://127.0.0.1:" + ownText + " " + parentLine},
      {"direct target", {}, {}, true, "GET http://127.0.0.1:" + ownText + "/x ", 503,
       "    The target 127.0.0.1:" + ownText + " is Tarnwick's own listener: the request would come back here."},
      {"direct tunnel", {}, {}, true, "CONNECT localhost:" + ownText + " ", 503,
       "    The target localhost:" + ownText + " is Tarnwick's own listener: the request would come back here."},
  };
  // clang-format on
  const int idle = threadCount();
  for (const Case& c : cases) {
    engine.server().setProxyAutoConfigurationDelegate(c.pac.empty() ? nullptr : std::make_shared<ScriptedPac>(c.pac));
    engine.server().SetSettings(rule(c.specs, c.tryDirect, !c.pac.empty()));
    engine.listener().clear();
    const size_t originBefore = origin.requestCount();
    const uint32_t requestsBefore = engine.server().GetStatistics().requestCount;
    const std::string response = rawExchange(own, c.request + "HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusOf(response), c.status) << c.name << "\n" << response;
    ASSERT_TRUE(engine.listener().waitForFinished(1)) << c.name;
    const FinishedRequestInfo info = engine.listener().finished()[0];
    EXPECT_NE(info.communication_dump().find(c.line + "\n"), std::string::npos) << c.name << "\n"
                                                                                << info.communication_dump();
    EXPECT_EQ(origin.requestCount() - originBefore, c.status == 200 ? 1u : 0u) << c.name;
    if (c.status == 503) {
      EXPECT_EQ(info.result_type(), RequestLogLevel::COMMUNICATION_FAILURE) << c.name;
      // The body is the last candidate's failure.
      const std::string last = c.name.rfind("PAC", 0) == 0 ? "Connection refused" : "is Tarnwick's own listener";
      EXPECT_NE(response.find(last), std::string::npos) << response;
      // A parent that is this engine is a failing parent; a target that is
      // this engine failed nothing upstream.
      if (c.name.rfind("direct", 0) == 0)
        EXPECT_EQ(engine.server().GetStatistics().serverStatus, NoRequests) << c.name;
      else
        EXPECT_EQ(engine.server().GetStatistics().serverStatus, ConnectionFailing) << c.name;
    }
    EXPECT_EQ(engine.server().GetStatistics().requestCount - requestsBefore, 1u) << c.name << ": it came back in";
    EXPECT_LE(threadCount(), idle + 8) << c.name;
  }
  // A parent on another port of this machine is an ordinary parent.
  engine.server().SetSettings(rule({parent("127.0.0.1", origin.port())}, false, false));
  engine.listener().clear();
  const std::string response = rawExchange(
      own, "GET " + origin.url("/via") + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusOf(response), 200) << response;
}

TEST(OwnListener, OtherClientsAreServedWhileLoopsAreRefused) {
  EngineFixture engine;
  const uint16_t own = engine.port();
  OriginServer origin;
  // Everything goes to the looping parent, except targets on this machine,
  // which go direct.
  engine.server().SetSettings(rule({parent("127.0.0.1", own)}, false, false, true));
  const int idle = threadCount();
  std::atomic<int> refused{0};
  std::vector<std::thread> loops;
  for (int i = 0; i < 16; ++i) {
    loops.emplace_back([&] {
      for (int n = 0; n < 5; ++n)
        if (statusOf(rawExchange(
                own, "GET http://www.example.invalid/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) == 503)
          ++refused;
    });
  }
  const ProxyReply served = fetchThroughProxy(own, "GET", origin.url("/meanwhile"));
  for (auto& thread : loops) thread.join();
  EXPECT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(refused, 80);
  EXPECT_EQ(engine.server().GetStatistics().requestCount, 81u) << "no request came back in";
  EXPECT_LE(threadCount(), idle + 40);
}

}  // namespace
}  // namespace Tarnwick::Testing
