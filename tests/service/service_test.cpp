// The real TarnwickService program in a private session: serving through a
// Basic parent with the password from the keyring, status reports, reload
// coalescing, stop, restart, signals, the file-limit line, a second instance,
// a missing bus, and PAC scripts through the service.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include "platform/DistributedNotificationCenter.h"
#include "platform/MainLoop.h"
#include "platform/Timer.h"
#include "shared/Constants.h"
#include "tests/fixtures/AuthenticatingSquid.h"
#include "tests/fixtures/Bytes.h"
#include "tests/fixtures/Curl.h"
#include "tests/fixtures/EngineFixture.h"
#include "tests/fixtures/MainLoopWait.h"
#include "tests/fixtures/OriginServer.h"
#include "tests/fixtures/RawHttp.h"
#include "tests/fixtures/RawPeer.h"
#include "tests/fixtures/ScriptedParent.h"
#include "tests/fixtures/ServiceSession.h"
#include "tests/fixtures/Squid.h"
#include "tests/fixtures/SquidHosts.h"

namespace Tarnwick {
namespace {

namespace fx = ::Tarnwick::Testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One parsed status notification. `at` is the moment the main loop ran the observer, not the
// moment the service sent the report, so it can be late but not early; a lower bound on a delay
// stays valid when measured with it.
struct Report {
  Clock::time_point at;
  unsigned status = 0;
  unsigned port = 0;
  std::string auth;
  std::string exception;
};

// Collects "status-report" notifications; they arrive while `runUntil` runs
// the main loop.
class Reports {
 public:
  Reports() {
    DistributedNotificationCenter::defaultCenter().addObserver(
        kStatusReportNotification, [this](const std::string&, const std::optional<std::string>& object) {
          // ASSERT_TRUE leaves just this lambda: a notification without an object is recorded as a
          // failure and dropped, while the test itself goes on.
          ASSERT_TRUE(object);
          Poco::JSON::Object::Ptr json = Poco::JSON::Parser().parse(*object).extract<Poco::JSON::Object::Ptr>();
          // The count ties the report to the four keys read below, so a key added to the service's
          // report fails here until this class reads it too.
          EXPECT_EQ(json->size(), 4u) << *object;
          // Appending keeps the order of arrival. Tests rely on that: they remember `all.size()`,
          // wait for it to grow, and take `back()` as the newest report.
          all.push_back({Clock::now(), json->getValue<unsigned>(kServerStatusKey),
                         json->getValue<unsigned>(kLocalPortKey),
                         json->getValue<std::string>(kLastSuccessfulAuthMethodKey),
                         json->getValue<std::string>(kLastExceptionTextKey)});
        });
  }
  // The predicate runs between turns of the main loop, on the thread that also appends to `all`,
  // so it may read `all` without a lock.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    return fx::runMainLoopUntil(done, timeout);
  }
  // Empty until the first report has been handled. The tests that dereference it first wait for
  // `all` to grow or assert that a report came.
  std::optional<Report> latest() const { return all.empty() ? std::nullopt : std::optional<Report>(all.back()); }

  std::vector<Report> all;
};

// `more` is spliced in as raw JSON members without a leading comma: defaults(8080,
// "\"KeepErrorLog\": false") gives {"LocalPort": 8080, "KeepErrorLog": false}. Nothing is escaped
// or checked, which also lets a test pass a value of the wrong type.
std::string defaults(uint16_t localPort, const std::string& more = "") {
  return "{\"LocalPort\": " + std::to_string(localPort) + (more.empty() ? "" : ", " + more) + "}";
}

// The error log without the time stamps: "HH:MM:SS.mmm " before each line.
std::vector<std::string> logLines(const fx::ServiceSession& session) {
  std::vector<std::string> lines;
  std::istringstream text(session.errorLog());
  // The stamp takes 13 characters, the space at index 12 included. The size test comes first so
  // that both index reads stay in range. Lines without a stamp, such as the further lines of a
  // dump, are left out, so `back()` means the last stamped line.
  for (std::string line; std::getline(text, line);)
    if (line.size() > 13 && line[2] == ':' && line[12] == ' ') lines.push_back(line.substr(13));
  return lines;
}

// Reads the log anew at each call, which makes it fit for polling. Unlike `logLines` it searches
// the raw text, so it also finds text in lines without a time stamp.
bool logHas(const fx::ServiceSession& session, const std::string& part) {
  return session.errorLog().find(part) != std::string::npos;
}

using fx::SquidHosts;

// Squid is told this name through `SquidHosts`, while a direct lookup by the service ends in "Host
// not found". A 200 for it therefore shows that the request went through a parent.
constexpr char kOriginName[] = "origin.tarnwick.test";

// Asks for status reports until one satisfies `wanted`; false when none has
// within 20 s. Reports of status changes may arrive in between.
bool reportBecomes(const fx::ServiceSession& session, Reports& reports,
                   const std::function<bool(const Report&)>& wanted) {
  // The deadline is checked between rounds, and a round may wait 5 s for its report: one begun
  // after 19 s can still end with success at about 24 s.
  const auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline) {
    const size_t before = reports.all.size();
    session.emit("request-status");
    // `before` is taken anew in each round, so a fitting report from an earlier step does not
    // count. When several arrive in one round just the newest is tested. The growth check must
    // come first: it guarantees that `latest()` holds a value.
    if (reports.runUntil([&] { return reports.all.size() > before; }, 5s) && wanted(*reports.latest())) return true;
  }
  return false;
}

// Used in failure messages, which gtest evaluates when the check has failed, so the text shows the
// newest report at that point. It takes an optional because there may have been no report at all.
std::string describe(const std::optional<Report>& report) {
  if (!report) return "no report";
  return "status " + std::to_string(report->status) + ", auth '" + report->auth + "', text '" + report->exception + "'";
}

TEST(ServiceEndToEnd, ForwardsThroughABasicParentWithTheKeyringPassword) {
  fx::ServiceSession session({true, true});
  SquidHosts hosts(kOriginName);
  fx::AuthenticatingSquid::Options squidOptions;
  squidOptions.schemes = {fx::AuthenticatingSquid::BasicMd5};
  // Gives Squid the address of the origin's name. Without this line the parent could not resolve
  // the name and the request would fail behind a correct login.
  squidOptions.extraConfig = {hosts.line()};
  fx::AuthenticatingSquid squid(squidOptions);
  fx::OriginServer origin;
  session.storeCredentials(squidOptions.user, squidOptions.password);
  const uint16_t port = fx::freeLoopbackPort();
  session.writeDefaults(
      defaults(port, "\"RemoteHost\": \"127.0.0.1\", \"RemotePort\": " + std::to_string(squid.port())));

  Reports reports;
  fx::ServiceProcess service(session);
  ASSERT_TRUE(fx::eventually([&] { return fx::acceptsConnections(port); })) << service.standardError();
  fx::CurlReply result = fx::curlThrough(
      port, "http://" + std::string(kOriginName) + ":" + std::to_string(origin.port()) + "/page?x=1");
  EXPECT_EQ(result.status, 200) << result.body << session.errorLog();
  EXPECT_NE(result.body.find("target: /page?x=1"), std::string::npos) << result.body;
  ASSERT_EQ(origin.requestCount(), 1u);
  // Proxy-Authorization is meant for the next proxy alone. The header must end at Squid; at the
  // origin it would hand the parent's password to a web server.
  EXPECT_FALSE(origin.lastRequest().hasHeader("Proxy-Authorization"));

  const size_t before = reports.all.size();
  session.emit("request-status");
  ASSERT_TRUE(reports.runUntil([&] { return reports.all.size() > before; }));
  EXPECT_EQ(reports.latest()->status, 8u);
  EXPECT_EQ(reports.latest()->port, port);
  EXPECT_EQ(reports.latest()->auth, "Basic");
  EXPECT_EQ(session.errorLog().find(squidOptions.password), std::string::npos) << "the password is never logged";

  session.emit("stop");
  // Waiting for the exit comes before reading the log, because the exit line is among the last
  // things the service writes.
  EXPECT_EQ(service.wait(20s), std::optional<int>(0));
  std::vector<std::string> lines = logLines(session);
  // Guards the index `size() - 2` below, which would wrap round to a huge number for a log of
  // fewer than two stamped lines.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "Tarnwick service exits.");
  EXPECT_EQ(lines[lines.size() - 2], std::string(65, '-'));
  struct stat info {};
  ASSERT_EQ(::stat(session.errorLogPath().c_str(), &info), 0);
  // The mask drops the file type bits from `st_mode` and leaves the permissions: read and write
  // for the owner, nothing for group and others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A parent that fails, then a last-resort direct attempt that fails too:
// ConnectionFailing with the parent's text, which the client reads first.
// Once requests through the parent succeed again the status says so.
TEST(ServiceEndToEnd, TheStatusFollowsTheParentDownAndBack) {
  fx::ServiceSession session;
  // Atomic because the parent's handler reads it while answering, when this thread is waiting for
  // curl, and this thread sets it between the requests.
  std::atomic<bool> parentUp{false};
  fx::ScriptedParent parent([&](const fx::ScriptedRequest&, size_t) {
    return parentUp ? fx::ScriptedParent::status(200, "OK", "through the parent") : fx::ScriptedParent::drop();
  });
  const uint16_t port = fx::freeLoopbackPort();
  session.writeDefaults(
      defaults(port, "\"RemoteHost\": \"127.0.0.1\", \"RemotePort\": " + std::to_string(parent.port())));
  Reports reports;
  fx::ServiceProcess service(session);
  ASSERT_TRUE(fx::eventually([&] { return fx::acceptsConnections(port); })) << service.standardError();
  // Only the parent would know the name: direct, it is not found.
  const std::string url = "http://" + std::string(kOriginName) + "/page";

  // The parent closes the connection without an answer, the service tries the origin directly, and
  // the name is not found there. The client's page names both failures in that order.
  const fx::CurlReply failed = fx::curlThrough(port, url);
  EXPECT_EQ(failed.status, 503);
  EXPECT_NE(failed.body.find("No message received. The last resort direct connection failed too: Host not found"),
            std::string::npos)
      << failed.body;
  EXPECT_TRUE(reportBecomes(session, reports, [](const Report& r) {
    // An exact comparison: the status text holds the parent's failure alone, without the sentence
    // about the direct attempt that the client's page adds.
    return r.status == ConnectionFailing && r.exception == "No message received";
  })) << describe(reports.latest());

  // No reload is sent between the two requests, so the status has to recover without the settings
  // being read again.
  parentUp = true;
  const fx::CurlReply result = fx::curlThrough(port, url);
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, "through the parent");
  EXPECT_TRUE(reportBecomes(session, reports, [](const Report& r) { return r.status == WorkingWell; }))
      << describe(reports.latest());
  // The parent answered 200 without a challenge, so no authentication method has succeeded and the
  // field stays empty.
  EXPECT_EQ(reports.latest()->auth, "");

  // A machine without a name for ::1 is no error worth a line at every start.
  EXPECT_FALSE(logHas(session, "Resolving ::1")) << session.errorLog();
}

// The status through the real service, one row per fallback that used to
// show a failure as success (or a success as failure).
struct StatusRow {
  // Also becomes the last part of the gtest name through the generator at the end of the table, so
  // it must be unique and made of letters, digits and underscores.
  const char* name;
  // The settings keys after LocalPort, given the scripted parent's port
  // and an origin that answers 404 for "/proxy.pac".
  std::function<std::string(uint16_t parentPort, const fx::OriginServer& origin)> settings;
  // The requests, each with the status its client must get.
  std::vector<std::pair<std::string, int>> requests;
  // The report after them; a status of 0 means "as before the requests".
  unsigned status;
  // Left empty it accepts any report text, since searching for an empty string finds it at
  // position 0.
  std::string textPart = {};
};

// Found by gtest through the namespace of `StatusRow`. Failure messages and test listings then
// show the row's name instead of a dump of its bytes.
void PrintTo(const StatusRow& row, std::ostream* out) { *out << row.name; }

class ServiceStatus : public ::testing::TestWithParam<StatusRow> {};

TEST_P(ServiceStatus, TellsTheTruthAfterEveryFallback) {
  const StatusRow& row = GetParam();
  fx::ServiceSession session({true, true});
  // Wrong on purpose: a row that uses the parent gets its challenge, the service answers with
  // these credentials, and the parent refuses them.
  session.storeCredentials("alice", "not-the-password");
  // Lets "/open" through without credentials, refuses the user's for
  // everything else.
  fx::ScriptedParent parent([](const fx::ScriptedRequest& request, size_t) {
    if (request.target.find("/open") != std::string::npos) return fx::ScriptedParent::status(200, "OK", "open");
    // Sent for each such request, with or without credentials, so no answer of the service can
    // satisfy this parent.
    return fx::ScriptedParent::challenge({"Basic realm=\"corp\""});
  });
  fx::OriginServer origin;
  const uint16_t port = fx::freeLoopbackPort();
  session.writeDefaults(defaults(port, row.settings(parent.port(), origin)));
  Reports reports;
  fx::ServiceProcess service(session);
  ASSERT_TRUE(fx::eventually([&] { return fx::acceptsConnections(port); })) << service.standardError();
  // Any report will do here: the aim is a starting point, from which a row with status 0 takes the
  // value it expects afterwards.
  ASSERT_TRUE(reportBecomes(session, reports, [](const Report&) { return true; }));
  const Report before = *reports.latest();
  // Taken after the baseline, so the final loop judges reports from the requests onwards and
  // leaves out those of the start-up, which may have shown other states.
  const size_t first = reports.all.size();

  for (const auto& [url, status] : row.requests) {
    SCOPED_TRACE(url);
    // A leading slash marks a row that addresses the service itself. Curl would send an absolute
    // URL to its proxy, so the origin-form request is written by hand.
    if (url[0] == '/') {
      // As a browser asks a web server.
      const std::string answer = fx::rawExchange(port, "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      EXPECT_EQ(fx::statusOf(answer), status) << answer;
      continue;
    }
    const fx::CurlReply reply = fx::curlThrough(port, url);
    EXPECT_EQ(reply.status, status) << reply.body;
  }
  const unsigned wanted = row.status == 0 ? before.status : row.status;
  // Status and text must match in the same report; a right status with the text of another failure
  // does not pass.
  EXPECT_TRUE(reportBecomes(session, reports, [&](const Report& r) {
    return r.status == wanted && r.exception.find(row.textPart) != std::string::npos;
  })) << describe(reports.latest());
  // No report on the way showed anything else.
  for (size_t i = first; i < reports.all.size(); ++i)
    EXPECT_TRUE(reports.all[i].status == before.status || reports.all[i].status == wanted) << reports.all[i].status;
}

const std::string kUnknownHost = "http://" + std::string(kOriginName) + "/page";

INSTANTIATE_TEST_SUITE_P(
    ServiceEndToEnd, ServiceStatus,
    ::testing::Values(
        StatusRow{"PacNotFoundThenDirectFails",
                  [](uint16_t, const fx::OriginServer& origin) {
                    return "\"UseProxyAutoConfiguration\": true, \"ProxyAutoConfigurationURL\": \"" +
                           origin.url("/proxy.pac?status=404") + "\"";
                  },
                  {{kUnknownHost, 503}},
                  PACExecuteProblem,
                  "proxy auto-configuration script"},
        StatusRow{"ParentNotListeningThenDirectFails",
                  [](uint16_t, const fx::OriginServer&) {
                    // Static because the lambda returns a string with just the number in it, and
                    // the service connects long after that. A plain local would be destroyed at
                    // the return, before the port is used.
                    static const fx::ClosedLoopbackPort closed;
                    return "\"RemoteHost\": \"127.0.0.1\", \"RemotePort\": " + std::to_string(closed.port());
                  },
                  {{kUnknownHost, 503}},
                  ConnectionFailing,
                  "Connection refused"},
        StatusRow{"ParentLettingSomeAddressesThrough",
                  [](uint16_t parentPort, const fx::OriginServer&) {
                    // The 503 comes from the refused credentials. The two 200s after it must not
                    // turn the status to success, because the parent still refuses everything but
                    // "/open".
                    return "\"RemoteHost\": \"127.0.0.1\", \"RemotePort\": " + std::to_string(parentPort);
                  },
                  {{kUnknownHost, 503}, {kUnknownHost + "/open", 200}, {kUnknownHost + "/open", 200}},
                  AuthFailing,
                  "refused the Basic credentials"},
        // A web page asked of Tarnwick's own port: nothing upstream failed.
        StatusRow{
            "OwnPortAskedForAPage", [](uint16_t, const fx::OriginServer&) { return std::string(); }, {{"/", 400}}, 0}),
    [](const ::testing::TestParamInfo<StatusRow>& info) { return std::string(info.param.name); });

// A refusal at the parent writes its own reason to the status, a locked
// keyring included, and not the text of an earlier failure (the start-up
// self-test's).
TEST(ServiceEndToEnd, ARefusedAuthorisationReportsItsOwnReason) {
  fx::ServiceSession session({true, true});
  SquidHosts hosts(kOriginName);
  fx::AuthenticatingSquid::Options squidOptions;
  squidOptions.schemes = {fx::AuthenticatingSquid::BasicMd5};
  squidOptions.extraConfig = {hosts.line()};
  fx::AuthenticatingSquid squid(squidOptions);
  // The user exists at Squid and the password is wrong, so the parent refuses a login that the
  // service was able to send.
  session.storeCredentials(squidOptions.user, "not-the-password");
  const uint16_t port = fx::freeLoopbackPort();
  session.writeDefaults(
      defaults(port, "\"RemoteHost\": \"127.0.0.1\", \"RemotePort\": " + std::to_string(squid.port())));
  Reports reports;
  fx::ServiceProcess service(session);
  ASSERT_TRUE(fx::eventually([&] { return fx::acceptsConnections(port); })) << service.standardError();
  const std::string url = "http://" + std::string(kOriginName) + "/page";

  EXPECT_EQ(fx::curlStatus(port, url), 503);
  // Comparing with 0 asks for this sentence at the very start of the text, which leaves room for
  // more behind it but not for an earlier failure in front.
  EXPECT_TRUE(reportBecomes(session, reports, [](const Report& r) {
    // The start-up self-test may have been refused first: the request then
    // finds the credentials held.
    return r.status == AuthFailing &&
           r.exception.find("The parent proxy refused the Basic credentials of 'alice'") == 0;
  })) << describe(reports.latest());

  // The keyring is locked while the service holds credentials it read before. The reload makes it
  // read them again, and waiting for the log line ensures that the next request meets the new
  // state.
  ASSERT_TRUE(session.lockKeyring());
  session.emit("reload-settings");
  ASSERT_TRUE(fx::eventually([&] { return logHas(session, "No parent-proxy credentials from the keyring"); }))
      << session.errorLog();
  EXPECT_EQ(fx::curlStatus(port, url), 503);
  // The status is AuthFailing before and after the lock, so the text has to tell the two apart:
  // "without username/password" in place of "refused the Basic credentials".
  EXPECT_TRUE(reportBecomes(session, reports, [](const Report& r) {
    return r.status == AuthFailing && r.exception == "Can not use Basic auth without username/password.";
  })) << describe(reports.latest());
}

// Notifications go out at about 0, 0.5 and 1.0 s, so the one reload is due at 3.0 s or later. A
// wait counted from the first would reload at 2.0 s: the file would already hold `last`, and the 2
// s check would catch it with a gap of 1.0 s. A reload for each notification would show up as
// `second` or `third`.
TEST(ServiceEndToEnd, ABurstOfReloadsGivesOneReloadTwoSecondsAfterTheLast) {
  fx::ServiceSession session;
  const uint16_t first = fx::freeLoopbackPort(), second = fx::freeLoopbackPort(), third = fx::freeLoopbackPort(),
                 last = fx::freeLoopbackPort(), later = fx::freeLoopbackPort();
  session.writeDefaults(defaults(first));
  Reports reports;
  fx::ServiceProcess service(session);
  ASSERT_TRUE(fx::eventually([&] { return fx::acceptsConnections(first); })) << service.standardError();

  // Each write comes before its notification and names a port of its own, so a reload that runs
  // too early leaves a port number that gives it away.
  session.writeDefaults(defaults(second));
  session.emit("reload-settings");
  std::this_thread::sleep_for(500ms);
  session.writeDefaults(defaults(third));
  session.emit("reload-settings");
  std::this_thread::sleep_for(500ms);
  session.writeDefaults(defaults(last));
  // Taken before the notification is sent, and `Report::at` after the report arrived. Both errors
  // lengthen the measured gap, so a service that waits 2 s cannot fail the check through a slow
  // machine.
  const Clock::time_point lastSent = Clock::now();
  session.emit("reload-settings");
  // This test sends no "request-status": the service has to report the new port of its own accord
  // after the reload.
  auto reportsPort = [&](uint16_t port) {
    for (const Report& r : reports.all)
      if (r.port == port) return true;
    return false;
  };
  ASSERT_TRUE(reports.runUntil([&] { return reportsPort(last) && fx::acceptsConnections(last); }))
      << session.errorLog();
  // Every report received so far is checked, not just the newest, as a short-lived switch to a
  // port of the burst would soon be covered by later reports.
  for (const Report& r : reports.all) {
    EXPECT_NE(r.port, second);
    EXPECT_NE(r.port, third);
    if (r.port == last) {
      EXPECT_GE(r.at - lastSent, 2s) << "the reload waits 2 s after the last notification";
    }
  }
  // The old port is let go once the new one serves.
  EXPECT_TRUE(fx::eventually([&] { return !fx::acceptsConnections(first); }));
  // Nor did it ever serve the ports of the burst, as it says at each start.
  // (Probing them proves nothing: they were free when picked, and another
  // test may listen on one by now.)
  const std::string said = service.standardError();
  for (uint16_t skipped : {second, third}) {
    const std::string address = "127.0.0.1:" + std::to_string(skipped);
    EXPECT_EQ(std::string::npos, said.find(address + " ")) << said;
    EXPECT_EQ(std::string::npos, said.find(address + ":")) << said;
  }
  EXPECT_NE(std::string::npos, said.find("127.0.0.1:" + std::to_string(last) + " ")) << said;

  // A notification after the reload leads to a reload of its own.
  session.writeDefaults(defaults(later));
  session.emit("reload-settings");
  EXPECT_TRUE(reports.runUntil([&] { return fx::acceptsConnections(later); })) << session.errorLog();
}

TEST(ServiceEndToEnd, ErrorLogSwitchedOnByAReload) {
  fx::ServiceSession session;
  const uint16_t port = fx::freeLoopbackPort();
  session.writeDefaults(defaults(port, "\"KeepErrorLog\": false"));
  fx::ServiceProcess service(session);
  ASSERT_TRUE(fx::eventually([&] { return fx::acceptsConnections(port); })) << service.standardError();
  // The service is serving by now, so the settings have been read and the missing file is due to
  // the switch, not to an early look.
  EXPECT_FALSE(std::filesystem::exists(session.errorLogPath()));
  // The port stays the same, so it cannot serve as a sign that the reload has happened; the
  // version line in the log does.
  session.writeDefaults(defaults(port, "\"KeepErrorLog\": true"));
  session.emit("reload-settings");
  ASSERT_TRUE(fx::eventually([&] { return logHas(session, "Service version 1.0.0 build 1."); }));
  session.emit("stop");
  EXPECT_EQ(service.wait(20s), std::optional<int>(0));
  std::vector<std::string> lines = logLines(session);
  // The line that opens the log is written when logging is switched on, and once: neither skipped
  // because the process started earlier nor repeated.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Service version 1.0.0 build 1."), 1);
  EXPECT_EQ(lines.back(), "Tarnwick service exits.");
}

TEST(ServiceEndToEnd, RestartEndsTheProcessBySignalWithoutExitLine) {
  fx::ServiceSession session;
  const uint16_t port = fx::freeLoopbackPort();
  session.writeDefaults(defaults(port));
  fx::ServiceProcess service(session);
  ASSERT_TRUE(fx::eventually([&] { return fx::acceptsConnections(port); })) << service.standardError();
  session.emit("restart");
  // `wait` gives the negative signal number for a process ended by a signal, which sets this
  // ending apart from any exit code.
  EXPECT_EQ(service.wait(20s), std::optional<int>(-SIGUSR1));
  // Shows that the log was being written. Without this check the missing exit line below would
  // also pass with no log at all.
  EXPECT_TRUE(logHas(session, "Service version"));
  EXPECT_FALSE(logHas(session, "Tarnwick service exits."));
}

TEST(ServiceEndToEnd, LowFileLimitAndTerminationBySignal) {
  fx::ServiceSession session;
  const uint16_t port = fx::freeLoopbackPort();
  session.writeDefaults(defaults(port));
  // prlimit sets the soft and the hard limit to 200 and then replaces itself with the service. An
  // unprivileged service cannot raise the limit again, and the process id stays the same, so the
  // signal below reaches the service.
  fx::ServiceProcess service(session, {"prlimit", "--nofile=200:200", "--"});
  ASSERT_TRUE(fx::eventually([&] { return fx::acceptsConnections(port); })) << service.standardError();
  // The limit line is written once the first settings load is done.
  ASSERT_TRUE(fx::eventually([&] { return logHas(session, "Estimated max"); })) << session.errorLog();
  std::vector<std::string> lines = logLines(session);
  // Gives an index into `lines`, which is `lines.size()` when the line is missing. The comparison
  // with the size is therefore the check that the limit line was found.
  auto find = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
  const auto version = find("Service version 1.0.0 build 1.");
  const auto limit = find(
      "Estimated max simultaneous connections: 100 (according to the open-file limit RLIMIT_NOFILE=200)");
  ASSERT_LT(limit, static_cast<long>(lines.size())) << session.errorLog();
  // Keeps `version - 1` a valid index. As the limit line was found, a version line in front of it
  // was found too.
  ASSERT_GT(version, 0);
  EXPECT_LT(version, limit);
  EXPECT_EQ(lines[version - 1], std::string(65, '-'));
  EXPECT_EQ(lines[limit - 1], std::string(65, '-'));

  // Unlike "restart", this signal is handled: the service ends in good order with exit code 0 and
  // writes its exit line.
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(20s), std::optional<int>(0));
  EXPECT_EQ(logLines(session).back(), "Tarnwick service exits.");
}

// "stop" lets the transfer in progress finish before the service exits, and
// refuses new connections meanwhile.
TEST(ServiceEndToEnd, StopWaitsForTheDownloadInProgress) {
  constexpr size_t kPiece = 64 * 1024;
  constexpr int kPieces = 40;  // sent over about 1.2 s
  const std::string piece(kPiece, 'x');
  fx::RawPeer slowOrigin([&](Poco::Net::StreamSocket& socket) {
    std::string after;
    fx::receiveHead(socket, after);
    // The full length, 65536 * 40 = 2621440 bytes, is promised before the first piece is sent, so
    // a transfer cut short shows up as a body that is too small.
    fx::sendAll(socket, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kPiece * kPieces) + "\r\n\r\n");
    for (int i = 0; i < kPieces; ++i) {
      fx::sendAll(socket, piece);
      std::this_thread::sleep_for(30ms);
    }
  });
  fx::ServiceSession session;
  const uint16_t port = fx::freeLoopbackPort();
  session.writeDefaults(defaults(port));
  fx::ServiceProcess service(session);
  ASSERT_TRUE(fx::eventually([&] { return fx::acceptsConnections(port); })) << service.standardError();
  // A raw socket in place of curl lets the test send "stop" between the first bytes of the answer
  // and the rest.
  Poco::Net::StreamSocket download = fx::connectLocal(port);
  fx::sendAll(download, "GET http://127.0.0.1:" + std::to_string(slowOrigin.port()) + "/ HTTP/1.1\r\nHost: x\r\n\r\n");
  // Waits up to 10 s for the first bytes of the answer. The transfer has then surely begun, so
  // "stop" cannot overtake the request.
  ASSERT_TRUE(download.poll(Poco::Timespan(10, 0), Poco::Net::Socket::SELECT_READ));

  session.emit("stop");
  // Checked before the rest of the answer is read: the listening port must close without waiting
  // for this client to finish.
  EXPECT_TRUE(fx::eventually([&] { return !fx::acceptsConnections(port); }));
  std::string rest;
  const fx::RawResponse downloaded = fx::receiveResponse(download, rest);
  EXPECT_EQ(downloaded.status, 200);
  EXPECT_EQ(downloaded.body.size(), kPiece * kPieces);
  EXPECT_EQ(service.wait(20s), std::optional<int>(0));
  EXPECT_TRUE(logHas(session, "Tarnwick stops.")) << session.errorLog();
  // The stop must end because the transfer was complete. A log line that speaks of cut connections
  // would mean that it was broken off.
  EXPECT_FALSE(logHas(session, "are cut")) << session.errorLog();
  EXPECT_EQ(logLines(session).back(), "Tarnwick service exits.");
}

TEST(ServiceEndToEnd, ASecondServiceLeavesTheFirstAlone) {
  fx::ServiceSession session;
  const uint16_t port = fx::freeLoopbackPort();
  session.writeDefaults(defaults(port));
  fx::ServiceProcess first(session);
  ASSERT_TRUE(fx::eventually([&] { return fx::acceptsConnections(port); })) << first.standardError();
  fx::ServiceProcess second(session);
  // Both processes share the session and its settings. The second has to give up by itself with a
  // failing exit code, as nothing tells it to stop.
  EXPECT_EQ(second.wait(20s), std::optional<int>(1)) << "a unit that starts a second one must see it fail";
  const std::string said = second.standardError();
  EXPECT_NE(said.find("another instance"), std::string::npos) << said;
  // One newline means one line: the message stands alone, without further errors from a start that
  // went on too far.
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  // With no time to wait, `wait` gives an empty optional for a process that is still running, so
  // this checks that the first service is alive.
  EXPECT_FALSE(first.wait(0ms));
  EXPECT_TRUE(fx::acceptsConnections(port));
}

TEST(ServiceEndToEnd, ServesWithoutSessionBusAndKeyring) {
  // This session has neither a bus nor a keyring. The test thus learns the service's state from
  // the port, the log and standard error, and ends it with a signal, as no "stop" could be
  // delivered.
  fx::ServiceSession session({false, false});
  fx::OriginServer origin;
  const uint16_t port = fx::freeLoopbackPort();
  session.writeDefaults(defaults(port));
  fx::ServiceProcess service(session);
  ASSERT_TRUE(fx::eventually([&] { return fx::acceptsConnections(port); })) << service.standardError();
  fx::CurlReply result = fx::curlThrough(port, origin.url("/direct"));
  EXPECT_EQ(result.status, 200) << session.errorLog();
  ASSERT_TRUE(fx::eventually([&] { return logHas(session, "No D-Bus session bus"); })) << session.errorLog();
  EXPECT_TRUE(logHas(session, "No parent-proxy credentials from the keyring: ")) << session.errorLog();
  const std::string errors = service.standardError();
  size_t at = errors.find("no D-Bus session bus");
  EXPECT_NE(at, std::string::npos) << errors;
  // The second search starts one character after the first hit. Had there been none, `npos + 1`
  // would wrap to 0 and search the whole text again, which is harmless.
  EXPECT_EQ(errors.find("no D-Bus session bus", at + 1), std::string::npos) << "said once: " << errors;
  service.signal(SIGINT);
  EXPECT_EQ(service.wait(20s), std::optional<int>(0));
  EXPECT_EQ(logLines(session).back(), "Tarnwick service exits.");
}

TEST(ServiceEndToEnd, AnErrorLogThatCannotBeWrittenNeverStopsTheService) {
  fx::ServiceSession session;
  fx::OriginServer origin;
  const uint16_t port = fx::freeLoopbackPort();
  session.writeDefaults(defaults(port));
  // A file where the log folder belongs: neither folder nor file can be made.
  std::filesystem::create_directories(session.containerPath() + "/Library/Logs");
  // The temporary stream is closed at the end of the statement, so the file is in place before the
  // service starts. A file in the folder's place blocks the log even for root, which missing
  // permissions would not.
  std::ofstream(session.containerPath() + "/Library/Logs/Tarnwick") << "in the way";
  fx::ServiceProcess service(session);
  ASSERT_TRUE(fx::eventually([&] { return fx::acceptsConnections(port); })) << service.standardError();
  EXPECT_EQ(fx::curlThrough(port, origin.url("/still-served")).status, 200);
  // With no log file to write to, standard error is the place where the failure can be told, and
  // it must name the full path.
  EXPECT_NE(service.standardError().find("Failed to create error log file at '" + session.errorLogPath() + "'"),
            std::string::npos)
      << service.standardError();
  session.emit("stop");
  EXPECT_EQ(service.wait(20s), std::optional<int>(0));
}

// Resident memory of a process in kB.
long rssKilobytes(pid_t pid) {
  // Opened anew for each measurement, since the kernel produces the text when the file is read.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  // The prefix "VmRSS:" has 6 characters; atol skips the blanks after it and stops at the unit, so
  // "VmRSS:   5120 kB" gives 5120.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  // Reached when the process is gone or its status has no such line, so 0 means that no value was
  // found.
  return 0;
}

// RemoteHost written as http_proxy is: the parent is used, and the status
// text says how to write it; a bypass pattern that can never match is named
// in the log once per reload.
TEST(ServiceEndToEnd, SettingsWrittenAsOtherToolsWriteThemAreNamed) {
  fx::ServiceSession session;
  fx::OriginServer parent;  // answers proxy requests as an origin would
  const uint16_t port = fx::freeLoopbackPort();
  // No RemotePort is given: the parent's port has to come out of the URL in RemoteHost.
  session.writeDefaults(
      defaults(port, "\"KeepErrorLog\": true, \"RemoteHost\": \"http://127.0.0.1:" + std::to_string(parent.port()) +
                         "/\", \"BypassPatterns\": \"http://intranet.corp/, .corp\""));
  Reports reports;
  fx::ServiceProcess service(session);
  ASSERT_TRUE(fx::eventually([&] { return fx::acceptsConnections(port); })) << service.standardError();
  // Names under .invalid do not resolve, so a 200 is possible through the parent alone. The
  // absolute target in the body shows that the request arrived there in proxy form.
  const fx::CurlReply reply = fx::curlThrough(port, "http://www.example.invalid/through-the-parent");
  EXPECT_EQ(reply.status, 200) << session.errorLog();
  EXPECT_NE(reply.body.find("target: http://www.example.invalid/through-the-parent"), std::string::npos) << reply.body;
  const std::string named = "RemoteHost \"http://127.0.0.1:" + std::to_string(parent.port()) +
                            "/\" is not a host name: using the parent proxy 127.0.0.1:" + std::to_string(parent.port());
  EXPECT_TRUE(reportBecomes(session, reports, [&](const Report& r) { return r.exception.find(named) == 0; }))
      << describe(reports.latest());
  const std::string never = "BypassPatterns: 'http://intranet.corp/' can never match: it is a URL";
  // Counts all hits in the log as it is now, moving on one character after each. Being read anew
  // at each call, it can be polled after the reload.
  auto count = [&] {
    const std::string log = session.errorLog();
    size_t n = 0;
    for (size_t at = log.find(never); at != std::string::npos; at = log.find(never, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(), 1u) << session.errorLog();
  session.emit("reload-settings");
  EXPECT_TRUE(fx::eventually([&] { return count() == 2; })) << session.errorLog();
}

TEST(ServiceEndToEnd, ABrokenSettingsFileKeepsTheSettingsInForce) {
  fx::ServiceSession session;
  fx::OriginServer parent;  // answers proxy requests as an origin would, showing the absolute target
  const uint16_t port = fx::freeLoopbackPort();
  const std::string good = defaults(port,
                                    "\"RemoteHost\": \"127.0.0.1\", \"RemotePort\": " + std::to_string(parent.port()));
  session.writeDefaults(good);
  Reports reports;
  fx::ServiceProcess service(session);
  ASSERT_TRUE(fx::eventually([&] { return fx::acceptsConnections(port); })) << service.standardError();
  // Names under .test are not in the public DNS, so the answer must come from the parent, which
  // shows the absolute target. The request thus tells whether the old RemoteHost and RemotePort
  // are still in force.
  auto viaParent = [&] {
    const fx::CurlReply result = fx::curlThrough(port, "http://kept.tarnwick.test/page");
    return result.status == 200 && result.body.find("target: http://kept.tarnwick.test/page") != std::string::npos;
  };
  ASSERT_TRUE(viaParent()) << session.errorLog();
  // Measured after a request has been served, so the memory taken for the first one is already in
  // the baseline.
  const long rssBefore = rssKilobytes(service.pid());
  const std::string path = session.defaultsPath();

  // One way to spoil the settings file: `make` does it, `problem` is what the service must say
  // after the path, and `unchanged` looks at the file afterwards.
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string problem;
    std::function<bool()> unchanged;
  };
  auto textIs = [&](const std::string& text) {
    // `text` is copied because the returned lambda outlives the parameter it came from. `path` can
    // stay a reference, as it lives until the end of the test.
    return [&, text] {
      std::ifstream in(path);
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) == text;
    };
  };
  const std::string broken = "{\"LocalPort\": 1,\n \"RemoteHost\" \"elsewhere\"}";
  // Valid JSON with the right LocalPort and RemoteHost: one bad value must be enough to keep the
  // old settings as a whole.
  const std::string wrongType = defaults(port, "\"RemoteHost\": \"127.0.0.1\", \"RemotePort\": \"abc\"");
  // The cases run in this order on the same path. The last two remove it first, because mkfifo and
  // create_symlink fail on a name that exists. Opening a FIFO to read can block without a writer,
  // and /dev/zero has no end, so the service has to look at the kind of file before it reads.
  Case cases[] = {
      {"not valid JSON", [&] { session.writeDefaults(broken); },
       "is not valid JSON (expected ':' after member name at line 2, column 15)", textIs(broken)},
      {"a port that is no number", [&] { session.writeDefaults(wrongType); },
       "holds RemotePort \"abc\", no port from 1 to 65535", textIs(wrongType)},
      {"a FIFO", [&] { std::filesystem::remove(path), ::mkfifo(path.c_str(), 0600); }, "is not a regular file",
       [&] { return std::filesystem::is_fifo(path); }},
      {"a link to /dev/zero",
       [&] { std::filesystem::remove(path), std::filesystem::create_symlink("/dev/zero", path); },
       "is not a regular file", [&] { return std::filesystem::read_symlink(path) == "/dev/zero"; }},
  };
  for (const Case& c : cases) {
    c.make();
    session.emit("reload-settings");
    const std::string line = "Keeping the settings in force: the settings file " + path + " " + c.problem + ".";
    ASSERT_TRUE(fx::eventually([&] { return logHas(session, line); })) << c.name << "\n" << session.errorLog();
    // Commands are still answered, and the report says what is wrong (a
    // report of a status change may come between).
    EXPECT_TRUE(reportBecomes(
        session, reports,
        [&](const Report& r) { return r.exception.find(c.problem) != std::string::npos && r.port == port; }))
        << c.name << ": " << describe(reports.latest());
    EXPECT_TRUE(viaParent()) << c.name << ": the parent stays";
    // The service must leave the user's file alone, neither mending it nor writing the settings in
    // force over it.
    EXPECT_TRUE(c.unchanged()) << c.name << ": the file is left as it is";
    // Allows 30 MiB of growth over the baseline for all cases together. Reading /dev/zero to its
    // end would go far beyond that.
    EXPECT_LT(rssKilobytes(service.pid()), rssBefore + 30 * 1024) << c.name;
  }

  // A mended file is taken at the next reload.
  std::filesystem::remove(path);
  const uint16_t next = fx::freeLoopbackPort();
  session.writeDefaults(defaults(next));
  session.emit("reload-settings");
  ASSERT_TRUE(fx::eventually([&] { return fx::acceptsConnections(next); })) << session.errorLog();
  // The new port shows that the mended file was read, and the text must have dropped the earlier
  // complaint about the file.
  EXPECT_TRUE(reportBecomes(session, reports, [&](const Report& r) {
    return r.port == next && r.exception.find("settings file") == std::string::npos;
  })) << describe(reports.latest());
  session.emit("stop");
  EXPECT_EQ(service.wait(20s), std::optional<int>(0));
}

TEST(ServiceEndToEnd, ABrokenSettingsFileAtLaunchIsReported) {
  fx::ServiceSession session;
  // The text breaks off after the colon and a space, 14 characters in all; the expected message
  // gives the column of the last one.
  session.writeDefaults("{\"LocalPort\": ");
  Reports reports;
  fx::ServiceProcess service(session);
  // Nothing to keep yet: it starts as if the file were empty, on the default port.
  const std::string problem = "the settings file " + session.defaultsPath() +
                              " is not valid JSON (unexpected end of text at line 1, column 14)";
  // The other tests wait for a port they chose, but here the file yields none. The log line serves
  // as the sign that the service is up.
  ASSERT_TRUE(fx::eventually([&] { return logHas(session, "Starting with the default settings: " + problem + "."); }))
      << service.standardError() << session.errorLog();
  session.emit("request-status");
  ASSERT_TRUE(reports.runUntil([&] { return !reports.all.empty(); }));
  // The whole text is compared: the report holds the problem alone, without the log's words about
  // starting with the default settings.
  EXPECT_EQ(reports.latest()->exception, problem);
  session.emit("stop");
  EXPECT_EQ(service.wait(20s), std::optional<int>(0));
}

TEST(ServiceEndToEnd, PacScriptsChooseTheParentAndALoopingScriptIsStopped) {
  fx::ServiceSession session;
  SquidHosts hosts(kOriginName);
  fx::Squid::Options squidOptions;
  squidOptions.extraConfig = {hosts.line()};
  fx::Squid squid(squidOptions);
  fx::OriginServer origin;
  const std::string pacFile = session.dir() + "/proxy.pac";
  // The loop affects one host name, so the same script serves both halves of the test. For other
  // hosts the SOCKS entry stands first and has to be passed over before Squid is reached. The
  // stream is closed at the end of the statement, so the script is complete before the service
  // starts.
  std::ofstream(pacFile) << "function FindProxyForURL(url, host) {\n"
                            "  if (host == 'loop.tarnwick.test') while (1) {}\n"
                            "  return 'SOCKS 127.0.0.1:1; PROXY 127.0.0.1:"
                         << squid.port() << "';\n}\n";
  const uint16_t port = fx::freeLoopbackPort();
  session.writeDefaults(
      defaults(port, "\"UseProxyAutoConfiguration\": true, \"ProxyAutoConfigurationURL\": \"file://" + pacFile + "\""));
  Reports reports;
  fx::ServiceProcess service(session);
  ASSERT_TRUE(fx::eventually([&] { return fx::acceptsConnections(port); })) << service.standardError();

  fx::CurlReply result = fx::curlThrough(
      port, "http://" + std::string(kOriginName) + ":" + std::to_string(origin.port()) + "/via-pac");
  EXPECT_EQ(result.status, 200) << result.body << session.errorLog();
  // Exactly one request at the origin: passing over the SOCKS entry must not send the request
  // twice.
  EXPECT_EQ(origin.requestCount(), 1u);
  // The log line may be written after the answer went out.
  EXPECT_TRUE(fx::eventually([&] {
    return logHas(session, "PAC warning: proxy type SOCKS is not supported. Ignoring.");
  })) << session.errorLog();

  // While a worker waits for the looping script, the main loop still answers.
  // Each evaluation reads the script first: its opening shows the worker at it.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  // The watch is set after the first request was answered and before the looping one is sent, so
  // that reading of the script has passed and the next cannot be missed.
  ASSERT_GE(::inotify_add_watch(watch, pacFile.c_str(), IN_OPEN), 0);
  fx::CurlReply looping;
  // curl blocks until it has an answer, so it needs a thread of its own while this one runs the
  // main loop. `looping` belongs to that thread until `join`.
  std::thread client([&] { looping = fx::curlThrough(port, "http://loop.tarnwick.test/"); });
  pollfd opened{watch, POLLIN, 0};
  // Returns as soon as the script is opened, or after 20 s with 0. The status request is then sent
  // with the evaluation under way, not before it.
  EXPECT_EQ(::poll(&opened, 1, 20000), 1);
  ::close(watch);
  const size_t before = reports.all.size();
  session.emit("request-status");
  EXPECT_TRUE(reports.runUntil([&] { return reports.all.size() > before; }));
  client.join();
  // The client gets an answer and does not hang: the script is stopped at its limit of 5000 ms and
  // the request ends as a failure.
  EXPECT_EQ(looping.status, 503) << looping.body;
  EXPECT_TRUE(fx::eventually([&] {
    return logHas(session, "Error when executing PAC script: the PAC script ran longer than 5000 ms");
  })) << session.errorLog();
  session.emit("stop");
  EXPECT_EQ(service.wait(20s), std::optional<int>(0));
}

// A password in a CONNECT target or a request URI is masked in both places
// the service shows requests: the error log (the dumps of failed requests)
// and the latest-requests posts.
TEST(ServiceEndToEnd, CredentialsInTargetsReachNeitherTheErrorLogNorTheLatestRequests) {
  fx::ServiceSession session;
  const uint16_t port = fx::freeLoopbackPort();
  // The port was free when picked and nothing is started on it, so the connections to it are
  // refused and both requests end in a dump.
  const std::string closed = "127.0.0.1:" + std::to_string(fx::freeLoopbackPort());
  session.writeDefaults(defaults(port));
  std::vector<std::string> posts;
  DistributedNotificationCenter::defaultCenter().addObserver(
      kLatestRequestsNotification, [&posts](const std::string&, const std::optional<std::string>& object) {
        if (object) posts.push_back(*object);
      });
  fx::ServiceProcess service(session);
  ASSERT_TRUE(fx::eventually([&] { return fx::acceptsConnections(port); })) << service.standardError();
  session.emit("keep-posting-latest-requests", "YES");
  // Waiting for a first post shows that posting is switched on before the requests go out. It also
  // ensures that `posts.back()` below has an element to read.
  ASSERT_TRUE(fx::runMainLoopUntil([&] { return !posts.empty(); }, 20s));
  // Both fail (nothing listens there), so both dumps go to the error log.
  fx::rawExchange(port, "CONNECT alice:Sesame4711@" + closed + " HTTP/1.1\r\nHost: " + closed + "\r\n\r\n");
  fx::rawExchange(port, "GET http://bob:Sesame4711@" + closed + "/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(fx::runMainLoopUntil(
      [&] {
        // Both users keep their first letter and get eight asterisks: "alice:Sesame4711" becomes
        // "a********" and "bob:Sesame4711" becomes "b********". The mask thus tells the length of
        // neither name nor password. The newest post must hold both requests at once.
        return posts.back().find("a********@" + closed) != std::string::npos &&
               posts.back().find("http://b********@" + closed) != std::string::npos;
      },
      20s));
  // Both masked forms must be in the log before the password is looked for; otherwise an empty or
  // unfinished log would pass the next check.
  ASSERT_TRUE(fx::eventually([&] { return logHas(session, "a********@") && logHas(session, "b********@"); }));
  EXPECT_FALSE(logHas(session, "Sesame4711")) << session.errorLog();
  // Goes through all posts, the earlier ones too, since a request may have been posted while it
  // was still in progress.
  for (const std::string& post : posts) EXPECT_EQ(post.find("Sesame4711"), std::string::npos) << post;
  session.emit("stop");
  EXPECT_EQ(service.wait(20s), std::optional<int>(0));
}

}  // namespace
}  // namespace Tarnwick
