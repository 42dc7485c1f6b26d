// The PAC runner as the engine uses it: worker threads ask, the main loop
// starts each evaluation, results come back by number. Scripts come from a
// local HTTP server and from files.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include <Poco/Channel.h>
#include <Poco/Message.h>
#include <gtest/gtest.h>

#include "platform/MainLoop.h"
#include "service/TWProxyAutoConfiguration.h"
#include "service/TWTarnwickServiceAppDelegate.h"
#include "service/TarnwickDelegate.h"
#include "tests/fixtures/ScriptedParent.h"
#include "tests/fixtures/ServiceSession.h"
#include "tests/fixtures/TricklingServer.h"

namespace Tarnwick {
namespace {

namespace fixtures = ::Tarnwick::Testing;

class LineChannel : public Poco::Channel {
 public:
  void log(const Poco::Message& message) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _text += message.getText() + "\n";
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _text;
  }

 private:
  std::mutex _mutex;
  std::string _text;
};

std::string describe(const std::vector<ProxySpec>& specs) {
  std::string text;
  for (const ProxySpec& spec : specs)
    text += spec.type() == ProxyType::HTTP ? "HTTP " + spec.host() + ":" + std::to_string(spec.port()) + " "
                                           : std::string("NONE ");
  return text;
}

struct Answer {
  std::string specs;
  int error = -1;
};

class PacRunner : public ::testing::Test {
 protected:
  PacRunner()
      : server([this](const fixtures::ScriptedRequest& request, size_t) {
          auto it = scripts.find(request.target);
          if (it == scripts.end()) return fixtures::ScriptedParent::status(404, "Not Found", "no such script");
          return fixtures::ScriptedParent::status(200, "OK", it->second);
        }) {
    char pathTemplate[] = "/tmp/tarnwick-pac.XXXXXX";
    dir = mkdtemp(pathTemplate);
    Poco::Logger& logger = Poco::Logger::get("full_requests");
    logger.setLevel(Poco::Message::PRIO_WARNING);
    listener = std::make_shared<TarnwickDelegate>(kMinimumDumpedResultType, &logger,
                                                  std::weak_ptr<TWTarnwickServiceAppDelegate>());
    listener->setChannel(lines);
    PacEvaluationOptions options;
    options.limits.runTime = std::chrono::milliseconds(300);
    options.fetch.connectTimeout = options.fetch.readTimeout = std::chrono::milliseconds(2000);
    listener->pac().setOptions(options);
  }
  ~PacRunner() override {
    listener->setChannel(nullptr);
    std::filesystem::remove_all(dir);
  }

  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(server.port()) + path; }
  std::string file(const std::string& name, const std::string& script) {
    std::ofstream(dir + "/" + name) << script;
    return "file://" + dir + "/" + name;
  }

  // Asks from worker threads while this thread runs the main loop.
  std::vector<Answer> ask(const std::vector<std::pair<std::string, std::string>>& questions) {
    std::vector<Answer> answers(questions.size());
    std::atomic<size_t> left{questions.size()};
    std::vector<std::thread> workers;
    for (size_t i = 0; i < questions.size(); ++i) {
      workers.emplace_back([&, i] {
        std::vector<ProxySpec> specs;
        int error = 0;
        listener->executeProxyAutoConfiguration(questions[i].first, questions[i].second, &specs, &error);
        answers[i] = {describe(specs), error};
        if (--left == 0) MainLoop::postToMainThread([] { MainLoop::quit(); });
      });
    }
    MainLoop::run();
    for (auto& worker : workers) worker.join();
    return answers;
  }
  Answer askOne(const std::string& pacURL, const std::string& target = "http://www.example.com/index.html") {
    return ask({{pacURL, target}})[0];
  }

  std::map<std::string, std::string> scripts;
  fixtures::ScriptedParent server;
  std::string dir;
  Poco::AutoPtr<LineChannel> lines{new LineChannel};
  std::shared_ptr<TarnwickDelegate> listener;
};

TEST_F(PacRunner, ResultsAndFailures) {
  scripts["/proxy.pac"] = "function FindProxyForURL(url, host) { return 'PROXY p1:8080; DIRECT'; }";
  scripts["/throws.pac"] = "function FindProxyForURL(url, host) { throw new Error('boom'); }";
  scripts["/syntax.pac"] = "function FindProxyForURL(url, host) { return 'DIRECT' ";
  scripts["/loops.pac"] = "function FindProxyForURL(url, host) { while (1) {} }";
  // Exponential backtracking inside one regular-expression call.
  scripts["/regexp.pac"] =
      "function FindProxyForURL(url, host) {"
      "  return /^(a+)+$/.test('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab') ? 'PROXY p:1' : 'DIRECT'; }";
  scripts["/huge.pac"] = "function FindProxyForURL(url, host) { return 'DIRECT; '.repeat(10 * 1024 * 1024 / 8); }";
  const std::string mixed = file("mixed.pac",
                                 "function FindProxyForURL(url, host) {"
                                 "  return 'SOCKS s:1080; HTTPS t:443; PROXY h:3128; HTTP k; DIRECT'; }");
  const fixtures::ClosedLoopbackPort closedPort;
  const uint16_t closed = closedPort.port();
  struct Case {
    std::string pacURL;
    std::string target;
    std::string specs;
    int error;
    std::string logged;
  } cases[] = {
      {url("/proxy.pac"), "http://www.example.com/", "HTTP p1:8080 NONE ", 0, ""},
      {url("/proxy.pac"), "http://www.example.com/q?a={b}|c^d", "HTTP p1:8080 NONE ", 0, ""},
      {mixed, "https://www.example.com:443/", "HTTP h:3128 HTTP k:80 NONE ", 0,
       "PAC warning: proxy type SOCKS is not supported. Ignoring.\n" + std::string(65, '-') +
           "\nPAC warning: proxy type HTTPS is not supported. Ignoring.\n"},
      {url("/throws.pac"), "http://a/", "", 2, "Error when executing PAC script: Error: boom\n"},
      {url("/syntax.pac"), "http://a/", "", 2, "Error when executing PAC script: SyntaxError"},
      {url("/loops.pac"), "http://a/", "", 2,
       "Error when executing PAC script: the PAC script ran longer than 300 ms\n"},
      {url("/regexp.pac"), "http://a/", "", 2,
       "Error when executing PAC script: the PAC script ran longer than 300 ms\n"},
      {url("/huge.pac"), "http://a/", "", 2,
       "Error when executing PAC script: the PAC script returned 10485760 bytes, more than the 65536 allowed\n"},
      {url("/missing.pac"), "http://a/", "", 2,
       "Error when executing PAC script: the PAC server answered 404 Not Found\n"},
      {"http://127.0.0.1:" + std::to_string(closed) + "/x.pac", "http://a/", "", 2,
       "Error when executing PAC script: could not fetch the PAC script: Connection refused"},
      {"file://" + dir + "/none.pac", "http://a/", "", 2, "does not exist"},
      {"gopher://x/pac", "http://a/", "", 2, "PAC URLs of the scheme 'gopher' are not supported"},
      {"http://bad host/x.pac", "http://a/", "", 1, "Invalid PAC URL 'http://bad host/x.pac'\n"},
      {"", "http://a/", "", 1, "Invalid PAC URL ''\n"},
      {"wpad.dat", "http://a/", "", 1, "Invalid PAC URL 'wpad.dat'\n"},
      {url("/proxy.pac%zz"), "http://a/", "", 1, "Invalid PAC URL"},
      {url("/proxy.pac"), "http://a b/", "", 2,
       "Bug (please report to the developer), the full URL reconstructed from HTTP message is not valid: "
       "'http://a b/'\n"},
  };
  for (const Case& c : cases) {
    const std::string before = lines->text();
    const int64_t started = TWProxyAutoConfiguration::evaluationCount();
    Answer answer = askOne(c.pacURL, c.target);
    EXPECT_EQ(answer.specs, c.specs) << c.pacURL;
    EXPECT_EQ(answer.error, c.error) << c.pacURL;
    const std::string logged = lines->text().substr(before.size());
    EXPECT_NE(logged.find(c.logged), std::string::npos) << c.pacURL << " logged: " << logged;
    if (c.logged.empty()) {
      EXPECT_EQ(logged, "");
    }
    // Texts that are not URLs never start an evaluation.
    const bool evaluates = isValidURL(c.pacURL) && isValidURL(c.target);
    EXPECT_EQ(TWProxyAutoConfiguration::evaluationCount() - started, evaluates ? 1 : 0) << c.pacURL;
  }
  EXPECT_EQ(TWProxyAutoConfiguration::pendingCount(), 0u);
}

TEST_F(PacRunner, LongAnswersAreBounded) {
  auto repeated = [](const std::string& entry, int times) {
    return "function FindProxyForURL(url, host) { var a = []; for (var i = 0; i < " + std::to_string(times) +
           "; i++) a.push('" + entry + "'); return a.join(''); }";
  };
  // 20,000 entries are far beyond the text an answer may have.
  scripts["/20000.pac"] = repeated("PROXY 127.0.0.1:1; ", 20000);
  scripts["/1000.pac"] = repeated("PROXY p:1; ", 1000);
  scripts["/unreadable.pac"] = repeated("a b c; ", 1000);
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += "HTTP p:1 ";

  std::string before = lines->text();
  Answer answer = askOne(url("/20000.pac"));
  EXPECT_EQ(answer.error, 2);
  std::string logged = lines->text().substr(before.size());
  EXPECT_NE(logged.find("the PAC script returned 380000 bytes, more than the 65536 allowed"), std::string::npos)
      << logged;
  EXPECT_LT(logged.size(), 1000u);

  before = lines->text();
  answer = askOne(url("/1000.pac"));
  EXPECT_EQ(answer.error, 0);
  EXPECT_EQ(answer.specs, sixteen);
  logged = lines->text().substr(before.size());
  EXPECT_NE(logged.find("PAC warning: only the first 16 entries of the answer are tried; 984 more are ignored.\n"),
            std::string::npos)
      << logged;

  before = lines->text();
  answer = askOne(url("/unreadable.pac"));
  EXPECT_EQ(answer.specs, "");
  logged = lines->text().substr(before.size());
  // Sixteen entries and one line for the rest, each after its separator.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 2 * 17) << logged;
  EXPECT_NE(logged.find("PAC warning: 984 more entries cannot be read. Ignoring them.\n"), std::string::npos);
}

TEST_F(PacRunner, EvaluationsNobodyWaitsForAreDropped) {
  // Each fetch gets a byte now and then, so only the requester giving up
  // can end it.
  fixtures::TricklingServer trickling;
  PacEvaluationOptions options;
  options.fetch.totalTimeout = std::chrono::minutes(5);
  const std::string slowURL = trickling.url();
  // Twice as many requesters as evaluation workers, each giving up after 300 ms.
  std::atomic<int> gaveUp{0};
  std::vector<std::thread> requesters;
  for (int i = 0; i < 16; ++i) {
    requesters.emplace_back([&] {
      PacOutcome outcome = TWProxyAutoConfiguration::create(options)->executeWithTargetURL(
          "http://a/", slowURL, std::chrono::milliseconds(300));
      if (outcome.error &&
          outcome.error->find("gave no answer within 300 ms; its evaluation is dropped") != std::string::npos)
        ++gaveUp;
    });
  }
  std::thread([&] {
    for (auto& requester : requesters) requester.join();
    MainLoop::postToMainThread([] { MainLoop::quit(); });
  }).detach();
  MainLoop::run();
  EXPECT_EQ(gaveUp, 16);
  // Their fetches are cut off, and the workers are free for the next
  // request at once (rather than after five minutes of trickling).
  EXPECT_TRUE(fixtures::eventually([&] { return trickling.open() == 0; }, std::chrono::seconds(5)));
  scripts["/proxy.pac"] = "function FindProxyForURL(url, host) { return 'PROXY p1:8080'; }";
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(askOne(url("/proxy.pac")).specs, "HTTP p1:8080 ");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  EXPECT_EQ(TWProxyAutoConfiguration::pendingCount(), 0u);
}

TEST_F(PacRunner, UserInformationInURLsIsMaskedInEveryLine) {
  const std::string before = lines->text();
  testing::internal::CaptureStderr();
  EXPECT_EQ(askOne("http://pac:secret@bad host/x.pac").error, 1);
  EXPECT_EQ(askOne(url("/proxy.pac"), "http://alice:secret@a b/").error, 2);
  EXPECT_EQ(askOne(url("/missing.pac"), "http://alice:secret@a/x").error, 2);
  const std::string standardError = testing::internal::GetCapturedStderr();
  const std::string logged = lines->text().substr(before.size());
  EXPECT_NE(logged.find("Invalid PAC URL 'http://p********@bad host/x.pac'"), std::string::npos) << logged;
  EXPECT_NE(logged.find("is not valid: 'http://a********@a b/'"), std::string::npos) << logged;
  EXPECT_NE(standardError.find("targetURL='http://a********@a/x'"), std::string::npos) << standardError;
  EXPECT_EQ(logged.find("secret"), std::string::npos) << logged;
  EXPECT_EQ(standardError.find("secret"), std::string::npos) << standardError;
}

TEST_F(PacRunner, NeverFetchesFromTheServicesOwnPort) {
  scripts["/proxy.pac"] = "function FindProxyForURL(url, host) { return 'PROXY p1:8080'; }";
  listener->setOwnPort(server.port());
  for (const std::string host : {"127.0.0.1", "localhost", "[::1]", "0.0.0.0", "[::]", "[::ffff:127.0.0.1]"}) {
    Answer answer = askOne("http://" + host + ":" + std::to_string(server.port()) + "/proxy.pac");
    EXPECT_EQ(answer.error, 2) << host;
  }
  EXPECT_NE(lines->text().find("the PAC URL points at Tarnwick's own port"), std::string::npos);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(PacRunner, ConcurrentEvaluationsGetTheirOwnAnswers) {
  // Slow enough per evaluation that the eight overlap.
  scripts["/by-host.pac"] =
      "function FindProxyForURL(url, host) {"
      "  var end = Date.now() + 100; while (Date.now() < end) {}"
      "  return 'PROXY ' + host + ':' + (8000 + dnsDomainLevels(host)) + '; DIRECT'; }";
  PacEvaluationOptions options;
  options.limits.runTime = std::chrono::seconds(10);
  listener->pac().setOptions(options);
  std::vector<std::pair<std::string, std::string>> questions;
  for (int i = 0; i < 8; ++i) {
    std::string host = "h" + std::to_string(i);
    for (int level = 0; level < i; ++level) host += ".x";
    questions.push_back({url("/by-host.pac"), "http://" + host + "/page"});
  }
  const int64_t started = TWProxyAutoConfiguration::evaluationCount();
  std::vector<Answer> answers = ask(questions);
  for (int i = 0; i < 8; ++i) {
    std::string host = questions[i].second.substr(7, questions[i].second.size() - 12);
    EXPECT_EQ(answers[i].specs, "HTTP " + host + ":" + std::to_string(8000 + i) + " NONE ") << i;
    EXPECT_EQ(answers[i].error, 0);
  }
  EXPECT_EQ(TWProxyAutoConfiguration::evaluationCount() - started, 8);
  EXPECT_EQ(TWProxyAutoConfiguration::pendingCount(), 0u);
}

TEST_F(PacRunner, WaitIsBoundedAndALateResultIsDropped) {
  scripts["/proxy.pac"] = "function FindProxyForURL(url, host) { return 'PROXY p1:8080'; }";
  // Nobody runs the main loop yet: the evaluation cannot even start.
  PacOutcome outcome;
  std::thread([&] {
    outcome = TWProxyAutoConfiguration::create()->executeWithTargetURL("http://a/", url("/proxy.pac"),
                                                                       std::chrono::milliseconds(200));
  }).join();
  ASSERT_TRUE(outcome.error);
  EXPECT_NE(outcome.error->find("gave no answer"), std::string::npos) << *outcome.error;
  EXPECT_EQ(TWProxyAutoConfiguration::pendingCount(), 0u);
  // The main loop now starts it; its result finds no waiter and is dropped,
  // and later evaluations work as before.
  Answer answer = askOne(url("/proxy.pac"));
  EXPECT_EQ(answer.specs, "HTTP p1:8080 ");
  EXPECT_EQ(TWProxyAutoConfiguration::pendingCount(), 0u);
}

// While the main thread is held by a restart, a waiting evaluation ends at
// once with a failure and a new one fails without waiting; afterwards they
// work as before.
TEST_F(PacRunner, WaitsEndAtOnceWhileTheMainThreadIsHeld) {
  scripts["/proxy.pac"] = "function FindProxyForURL(url, host) { return 'PROXY p1:8080'; }";
  const auto started = std::chrono::steady_clock::now();
  PacOutcome waiting;
  std::thread worker(
      [&] { waiting = TWProxyAutoConfiguration::create()->executeWithTargetURL("http://a/", url("/proxy.pac")); });
  ASSERT_TRUE(fixtures::eventually([] { return TWProxyAutoConfiguration::pendingCount() == 1; }));
  TWProxyAutoConfiguration::setMainThreadHeld(true);
  worker.join();
  const PacOutcome fresh = TWProxyAutoConfiguration::create()->executeWithTargetURL("http://a/", url("/proxy.pac"));
  TWProxyAutoConfiguration::setMainThreadHeld(false);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "never the 30 s wait limit";
  for (const PacOutcome* outcome : {&std::as_const(waiting), &fresh}) {
    ASSERT_TRUE(outcome->error);
    EXPECT_NE(outcome->error->find("restarting"), std::string::npos) << *outcome->error;
  }
  EXPECT_EQ(TWProxyAutoConfiguration::pendingCount(), 0u);
  EXPECT_EQ(askOne(url("/proxy.pac")).specs, "HTTP p1:8080 ");
}

}  // namespace
}  // namespace Tarnwick
