// The candidate list (PAC result, configured parents, last-resort direct)
// and the loop over it, with a handler whose candidates behave as scripted.
#include <gtest/gtest.h>

#include <stdexcept>

#include <Poco/Net/NetException.h>

#include "Core/RequestHandlerBase.h"
#include "tests/fixtures/EngineFixture.h"
#include "tests/fixtures/ScriptedPac.h"

namespace Tarnwick::Testing {
namespace {

// What a candidate does is named by its host ("refuse-...", "answer-...",
// "silent-...", "sendfail-...", "crash-..."); the direct candidate does what
// the request's X-Direct field says.
class ScriptedHandler : public RequestHandlerBase {
 public:
  using RequestHandlerBase::RequestHandlerBase;

  void tryCandidate(const Candidate& candidate) override {
    const bool direct = candidate.spec.type() == ProxyType::NONE;
    dumpFormattedLine(1, "trying %s%s", ParentCandidates::describe(candidate.spec),
                      std::string(candidate.viaParent ? " via parent" : ""));
    const std::string action = direct ? clientRequest().get("X-Direct", "silent") : candidate.spec.host();
    const std::string name = direct ? std::string("direct") : candidate.spec.host();
    if (action.rfind("refuse", 0) == 0) throw Poco::Net::ConnectionRefusedException(name);
    if (action.rfind("answer", 0) == 0)
      sendResponseWithVerdict(200, RequestLogLevel::HTTP_OK) << "answered by " << name;
    if (action.rfind("sendfail", 0) == 0) {
      sendResponseWithVerdict(200, RequestLogLevel::HTTP_OK) << "partly";
      throw Poco::Net::NetException("broken after the head");
    }
    if (action.rfind("crash", 0) == 0) throw std::runtime_error("not a library exception");
  }
};

ProxySpec parent(const std::string& host, uint32_t port = 3128) {
  ProxySpec spec;
  spec.set_type(ProxyType::HTTP);
  spec.set_host(host);
  spec.set_port(port);
  return spec;
}

ProxySpec direct() { return ProxySpec(); }

struct Outcome {
  std::string response;
  FinishedRequestInfo info;
  Statistics statistics;
};

Outcome run(const Settings& settings, const std::string& directAction = "silent",
            std::shared_ptr<ProxyAutoConfigurationDelegate> pac = nullptr,
            const std::string& target = "http://www.example.invalid/x") {
  HandlerHarness harness(settings,
                         [](std::shared_ptr<ServerContext> context, std::shared_ptr<const Settings> snapshot) {
                           return new ScriptedHandler(std::move(context), std::move(snapshot));
                         });
  harness.context().setProxyAutoConfigurationDelegate(pac);
  Outcome outcome;
  outcome.response = rawExchange(harness.port(),
                                 "GET " + target + " HTTP/1.1\r\nX-Direct: " + directAction + "\r\n\r\n");
  EXPECT_TRUE(harness.listener()->waitForFinished(1));
  if (!harness.listener()->finished().empty()) outcome.info = harness.listener()->finished()[0];
  outcome.statistics = harness.context().statistics();
  return outcome;
}

// The dump lines between the rule choice and the reply.
std::vector<std::string> candidateLines(const FinishedRequestInfo& info) {
  std::vector<std::string> lines;
  std::istringstream dump(info.communication_dump());
  bool inside = false;
  for (std::string line; std::getline(dump, line);) {
    if (line.rfind("Selected configuration", 0) == 0) {
      inside = true;
      continue;
    }
    if (line == "Sending reply.") break;
    if (inside) lines.push_back(line);
  }
  return lines;
}

using Lines = std::vector<std::string>;

TEST(ParentCandidates, FailingParentsThenLastResortDirect) {
  const Outcome o = run(ruleSettings({parent("refuse-a"), parent("refuse-b", 8080)}, true), "answer");
  EXPECT_EQ(statusOf(o.response), 200);
  EXPECT_EQ(candidateLines(o.info), (Lines{
                                        "Assigned parent http://refuse-a:3128 from config.",
                                        "    trying http://refuse-a:3128 via parent",
                                        "    Connection refused: refuse-a.",
                                        "Assigned parent http://refuse-b:8080 from config.",
                                        "    trying http://refuse-b:8080 via parent",
                                        "    Connection refused: refuse-b.",
                                        "Last resort direct connection.",
                                        "    trying direct connection",
                                    }));
}

TEST(ParentCandidates, AllFailingGives503WithTheLastError) {
  const Outcome o = run(ruleSettings({parent("refuse-a"), parent("refuse-b")}, false));
  EXPECT_EQ(statusOf(o.response), 503);
  EXPECT_NE(o.response.find("\r\n\r\nConnection refused: refuse-b"), std::string::npos) << o.response;
  EXPECT_EQ(o.info.result_type(), RequestLogLevel::COMMUNICATION_FAILURE);
  const Lines lines = candidateLines(o.info);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "    Unexpected exception: Connection refused: refuse-b.");
}

TEST(ParentCandidates, PacEntriesComeFirstAndOnlyOneDirectAttemptIsMade) {
  auto pac = std::make_shared<ScriptedPac>(std::vector<ProxySpec>{direct(), parent("refuse-p")}, 0);
  const Outcome o = run(ruleSettings({parent("answer-c")}, true, true), "refuse", pac);
  EXPECT_EQ(pac->calls(), 1);
  EXPECT_EQ(pac->lastPacURL(), "http://wpad.invalid/proxy.pac");
  EXPECT_EQ(pac->lastTargetURL(), "http://www.example.invalid/x");
  EXPECT_EQ(statusOf(o.response), 200);
  EXPECT_EQ(candidateLines(o.info), (Lines{
                                        "Assigned parent direct connection from PAC.",
                                        "    trying direct connection",
                                        "    Connection refused: direct.",
                                        "Assigned parent http://refuse-p:3128 from PAC.",
                                        "    trying http://refuse-p:3128 via parent",
                                        "    Connection refused: refuse-p.",
                                        "Assigned parent http://answer-c:3128 from config.",
                                        "    trying http://answer-c:3128 via parent",
                                    }));
}

TEST(ParentCandidates, PacScriptGetsTheTargetWithoutCredentials) {
  auto pac = std::make_shared<ScriptedPac>(std::vector<ProxySpec>{}, 0);
  run(ruleSettings({}, true, true), "answer", pac, "http://alice:s3cret@www.example.invalid/x?q");
  EXPECT_EQ(pac->lastTargetURL(), "http://www.example.invalid/x?q");
}

TEST(ParentCandidates, SecondDirectEntryEndsTheLoop) {
  auto pac = std::make_shared<ScriptedPac>(
      std::vector<ProxySpec>{parent("refuse-1"), direct(), direct(), parent("answer-4")}, 0);
  const Outcome o = run(ruleSettings({}, false, true), "refuse", pac);
  EXPECT_EQ(statusOf(o.response), 503);
  for (const std::string& line : candidateLines(o.info)) EXPECT_EQ(line.find("answer-4"), std::string::npos);
}

TEST(ParentCandidates, PacFailuresSetTheStatusAndTheRequestGoesOn) {
  struct Case {
    int error;
    int status;
    const char* line;
  } cases[] = {
      {1, PACDownloadProblem, "Could not download proxy auto-configuration script."},
      {2, PACExecuteProblem, "Could not execute proxy auto-configuration script."},
  };
  for (const Case& c : cases) {
    auto pac = std::make_shared<ScriptedPac>(std::vector<ProxySpec>{}, c.error);
    const Outcome o = run(ruleSettings({parent("answer-c")}, true, true), "silent", pac);
    EXPECT_EQ(o.statistics.serverStatus, c.status);
    EXPECT_EQ(statusOf(o.response), 200);
    const Lines lines = candidateLines(o.info);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), c.line);
  }
}

TEST(ParentCandidates, WithoutDelegateOrUrlThePacStepIsSkipped) {
  Outcome o = run(ruleSettings({}, true, true), "answer");
  EXPECT_EQ(candidateLines(o.info).front(), "Proxy Auto-Configuration functionality is not available.");
  Settings noUrl = ruleSettings({}, true, true);
  noUrl.mutable_forwarding_rules(0)->mutable_proxy_config()->clear_pac_url();
  o = run(noUrl, "answer", std::make_shared<ScriptedPac>(std::vector<ProxySpec>{}, 0));
  EXPECT_EQ(candidateLines(o.info).front(), "PAC URL is empty.");
}

TEST(ParentCandidates, LocalTargetGoesDirectOnly) {
  auto pac = std::make_shared<ScriptedPac>(std::vector<ProxySpec>{parent("answer-p")}, 0);
  const Outcome o = run(ruleSettings({parent("answer-c")}, false, true), "answer", pac, "http://LOCALHOST:8000/");
  EXPECT_EQ(pac->calls(), 0);
  EXPECT_EQ(candidateLines(o.info), (Lines{
                                        "Not using parent proxy because target host 'localhost' is localhost.",
                                        "    trying direct connection",
                                    }));
}

TEST(ParentCandidates, LocalTargetFollowsTheRuleWhenSwitchedOff) {
  Settings settings = ruleSettings({parent("answer-c")}, false);
  settings.mutable_server()->set_connect_localhost_directly(false);
  const Outcome o = run(settings, "answer", nullptr, "http://127.0.0.1:8000/");
  EXPECT_EQ(candidateLines(o.info).front(), "Assigned parent http://answer-c:3128 from config.");
}

TEST(ParentCandidates, EmptyListGives500) {
  const Outcome o = run(ruleSettings({}, false));
  EXPECT_EQ(statusOf(o.response), 500);
  EXPECT_EQ(o.info.result_type(), RequestLogLevel::BUG);
  EXPECT_NE(o.info.communication_dump().find("\nBUG: handler sent no response.\n"), std::string::npos);
  EXPECT_NE(o.response.find("Internal error."), std::string::npos);
}

TEST(ParentCandidates, NoCandidateAnsweringGives500) {
  const Outcome o = run(ruleSettings({parent("silent-a")}, true), "silent");
  EXPECT_EQ(statusOf(o.response), 500);
  EXPECT_EQ(o.info.result_type(), RequestLogLevel::BUG);
}

// A candidate that fails after its response went out ends the loop: the
// client never sees a second response.
TEST(ParentCandidates, FailureAfterTheResponseWasSentEndsTheLoop) {
  const Outcome o = run(ruleSettings({parent("sendfail-a"), parent("answer-b")}, true), "answer");
  EXPECT_EQ(statusOf(o.response), 200);
  EXPECT_NE(o.response.find("partly"), std::string::npos);
  for (const std::string& line : candidateLines(o.info)) EXPECT_EQ(line.find("answer-b"), std::string::npos);
  EXPECT_EQ(o.info.communication_dump().find("BUG"), std::string::npos) << o.info.communication_dump();
}

TEST(ParentCandidates, OtherExceptionsEndTheRoadWithInternalError) {
  const Outcome o = run(ruleSettings({parent("crash-a"), parent("answer-b")}, false));
  EXPECT_EQ(statusOf(o.response), 503);
  EXPECT_EQ(o.info.result_type(), RequestLogLevel::BUG);
  EXPECT_EQ(candidateLines(o.info).back(), "    Unexpected C++ exception.");
}

TEST(ParentCandidates, DescribeCandidate) {
  EXPECT_EQ(ParentCandidates::describe(direct()), "direct connection");
  EXPECT_EQ(ParentCandidates::describe(parent("proxy.corp", 8080)), "http://proxy.corp:8080");
}

}  // namespace
}  // namespace Tarnwick::Testing
