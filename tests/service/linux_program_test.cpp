// TarnwickService as a Linux program, run for real in a private session:
// its command line, what it says on stderr, SIGHUP, systemd's credentials,
// credentials that reach the keyring after the start, an error log that is
// never opened through a link, and --check.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <Poco/Base64Encoder.h>
#include <Poco/Net/ServerSocket.h>
#include <gtest/gtest.h>

#include "service/CommandLine.h"
#include "tests/fixtures/AuthenticatingSquid.h"
#include "tests/fixtures/Curl.h"
#include "tests/fixtures/OriginServer.h"
#include "tests/fixtures/ServiceBehindParent.h"
#include "tests/fixtures/ServiceSession.h"
#include "tests/fixtures/SquidHosts.h"

namespace Tarnwick {
namespace {

namespace fx = ::Tarnwick::Testing;
using namespace std::chrono_literals;
using Action = ServiceCommandLine::Action;

// The service cannot resolve this name by itself, so a 200 for it proves that the request went
// through the parent and not directly to the origin.
constexpr char kOriginName[] = "origin.tarnwick.test";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// close() writes out the last, possibly incomplete group with its padding; without it the end of
// the text would be missing.
std::string base64(const std::string& text) {
  std::ostringstream out;
  Poco::Base64Encoder encoder(out);
  encoder << text;
  encoder.close();
  return out.str();
}

// The output says nothing that would give the password away.
void expectNoSecret(const std::string& text, const fx::AuthenticatingSquid::Options& squid) {
  EXPECT_FALSE(has(text, squid.password)) << text;
  // Basic sends user:password merely encoded, so this form in the output would reveal the password
  // just as the plain text would.
  EXPECT_FALSE(has(text, base64(squid.user + ":" + squid.password))) << text;
}

// Sets an environment variable for the life of the object (the service
// started meanwhile inherits it).
class ScopedEnvironment {
 public:
  // A child process copies the environment when it starts, so the object has to be created before
  // the ServiceProcess. An existing value is overwritten, and the destructor removes the variable
  // instead of putting the old value back.
  ScopedEnvironment(const char* name, const std::string& value) : _name(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnvironment() { ::unsetenv(_name); }

 private:
  // The pointer is kept, not the text, so the name must outlive the object; a string literal does.
  const char* _name;
};

// A squid parent demanding Basic and an origin behind it that only squid
// resolves by name; the credentials are the test's to place.
struct BasicParent {
  // The order matters: squid is started last, from options that already hold the scheme and the
  // line for the origin's name. Changing `options` afterwards would not reach the configuration
  // squid was built with.
  BasicParent() : hosts(kOriginName) {
    options.schemes = {fx::AuthenticatingSquid::BasicMd5};
    options.extraConfig = {hosts.line()};
    squid = std::make_unique<fx::AuthenticatingSquid>(options);
  }
  // The settings: listen on `port`, forward through the parent.
  std::string defaults(uint16_t port, const std::string& more = "") const {
    // `more` lands inside the JSON object just before the closing brace, so it has to begin with a
    // comma, as in `, "KeepErrorLog": true`.
    return "{\"LocalPort\": " + std::to_string(port) +
           ", \"RemoteHost\": \"127.0.0.1\", \"RemotePort\": " + std::to_string(squid->port()) + more + "}";
  }
  std::string target(const std::string& path) const {
    return "http://" + std::string(kOriginName) + ":" + std::to_string(origin.port()) + path;
  }

  // Declared before `squid` because members are destroyed in reverse order: squid goes first, and
  // the hosts entry it was configured with is still there until then.
  fx::SquidHosts hosts;
  fx::AuthenticatingSquid::Options options;
  std::unique_ptr<fx::AuthenticatingSquid> squid;
  fx::OriginServer origin;
};

TEST(CommandLine, Table) {
  struct Case {
    std::vector<std::string> words;
    Action action;
    std::optional<std::string> url;
    std::string problem;
  } cases[] = {
      {{}, Action::Serve, std::nullopt, ""},
      {{"--help"}, Action::Help, std::nullopt, ""},
      {{"-h"}, Action::Help, std::nullopt, ""},
      {{"--version"}, Action::Version, std::nullopt, ""},
      {{"--check"}, Action::Check, std::nullopt, ""},
      {{"--check", "http://a/"}, Action::Check, "http://a/", ""},
      {{"--check", "http://a/", "b"}, Action::Refused, "http://a/", "unexpected argument 'b'"},
      {{"--check", "--verbose"}, Action::Refused, std::nullopt, "unknown option '--verbose'"},
      {{"-d"}, Action::Refused, std::nullopt, "unknown option '-d'"},
      {{"--help", "--version"}, Action::Refused, std::nullopt, "unexpected argument '--version'"},
      {{"settings.json"}, Action::Refused, std::nullopt, "unexpected argument 'settings.json'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const ServiceCommandLine line = parseServiceCommandLine(c.words);
    EXPECT_EQ(line.action, c.action);
    EXPECT_EQ(line.checkURL, c.url);
    EXPECT_EQ(line.problem, c.problem);
  }
}

TEST(LinuxProgram, HelpVersionAndAnUnknownOptionStartNothing) {
  fx::ServiceSession session;
  const uint16_t port = fx::freeLoopbackPort();
  // Valid settings with the error log switched on, so that a service which did start would give
  // itself away by a "Serving" line or a log file.
  session.writeDefaults("{\"LocalPort\": " + std::to_string(port) + ", \"KeepErrorLog\": true}");
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string said;
  } cases[] = {
      {{"--help"}, 0, "Usage: TarnwickService [--check [URL] | --help | --version]\n"},
      {{"--version"}, 0, serviceVersionText()},
      {{"--port=9000"}, kUsageExitStatus, "TarnwickService: unknown option '--port=9000'\n\nUsage: TarnwickService"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    fx::ServiceProcess service(session, {}, "", c.arguments);
    EXPECT_EQ(service.wait(20s), std::optional<int>(c.status));
    // rfind with position 0 matches nowhere but at the start, so the expected text must be the
    // first thing said; whatever follows it is left open.
    EXPECT_EQ(service.standardError().rfind(c.said, 0), 0u) << service.standardError();
    EXPECT_EQ(service.standardError().find("Serving"), std::string::npos) << "nothing listened";
    EXPECT_FALSE(std::filesystem::exists(session.errorLogPath())) << "nothing started";
  }
}

// Without a session bus SIGHUP is the only reload; stderr names the
// addresses, the settings file, the route and the credentials.
TEST(LinuxProgram, StartUpLinesOnStderrAndSighupReloads) {
  fx::ServiceSession session({false, false});
  const uint16_t port = fx::freeLoopbackPort();
  session.writeDefaults("{\"LocalPort\": " + std::to_string(port) +
                        ", \"RemoteHost\": \"parent.example\", \"RemotePort\": 3128}");
  fx::ServiceProcess service(session);
  ASSERT_TRUE(fx::eventually([&] { return has(service.standardError(), "Serving "); })) << service.standardError();
  const std::string p = std::to_string(port);
  std::string said = service.standardError();
  EXPECT_TRUE(has(said, "Serving 127.0.0.1:" + p + " and [::1]:" + p + ".\n")) << said;
  EXPECT_TRUE(has(said, "Settings file: " + session.defaultsPath() + ".\n")) << said;
  EXPECT_TRUE(has(said, "Route: the parent proxy parent.example:3128, then direct.\n")) << said;
  EXPECT_TRUE(has(said, "No credentials for the parent proxy.\n")) << said;

  // The port stays the same and the parent is gone, so the new route line can only come from
  // reading the settings file again.
  session.writeDefaults("{\"LocalPort\": " + std::to_string(port) + "}");
  service.signal(SIGHUP);
  ASSERT_TRUE(fx::eventually([&] { return has(service.standardError(), "Route: direct, without a parent proxy."); }))
      << service.standardError();
  // An empty result means that the process is still running. An exit status of 0 would be a filled
  // optional, which counts as true, so even a clean exit fails here.
  EXPECT_FALSE(service.wait(0ms)) << "SIGHUP does not end the service";
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(20s), std::optional<int>(0));
}

TEST(LinuxProgram, APortTakenOnOneAddressIsSaid) {
  fx::ServiceSession session;
  const uint16_t port = fx::freeLoopbackPort();
  // Bound to the IPv4 address alone, which leaves the same port free on [::1] for the service to
  // take.
  Poco::Net::ServerSocket taken(Poco::Net::SocketAddress("127.0.0.1", port));
  session.writeDefaults("{\"LocalPort\": " + std::to_string(port) + "}");
  fx::ServiceProcess service(session);
  const std::string p = std::to_string(port);
  EXPECT_TRUE(fx::eventually([&] {
    return has(service.standardError(), "Serving [::1]:" + p + " only; 127.0.0.1:" + p + ": the port is in use.");
  })) << service.standardError();
}

// No keyring on the bus: the unit's credentials sign in at the parent.
TEST(LinuxProgram, SystemdCredentialsWhenTheKeyringIsUnreachable) {
  fx::ServiceSession session({true, false});
  BasicParent parent;
  const fx::AuthenticatingSquid::Options& options = parent.options;
  // systemd passes credentials as a directory named by CREDENTIALS_DIRECTORY, with one file for
  // each credential. The test builds the same layout, and both files must be in place before the
  // service starts.
  const std::string credentials = session.dir() + "/credentials";
  std::filesystem::create_directories(credentials);
  // This file ends in a newline and the password file does not. The stderr line expected below has
  // the closing quote right after the user name, so the newline must have been dropped.
  std::ofstream(credentials + "/parent-user") << options.user << "\n";  // as echo writes it
  std::ofstream(credentials + "/parent-password") << options.password;
  ScopedEnvironment environment("CREDENTIALS_DIRECTORY", credentials);
  const uint16_t port = fx::freeLoopbackPort();
  session.writeDefaults(parent.defaults(port, ", \"KeepErrorLog\": true"));
  fx::ServiceProcess service(session);
  ASSERT_TRUE(fx::eventually([&] { return fx::acceptsConnections(port); })) << service.standardError();
  EXPECT_EQ(fx::curlStatus(port, parent.target("/x")), 200) << session.errorLog();
  // The parent answers an unauthenticated request itself, so the origin sees just the one that was
  // signed in.
  EXPECT_EQ(parent.origin.requestCount(), 1u);
  EXPECT_TRUE(has(service.standardError(),
                  "Credentials for the parent proxy: user '" + options.user + "' from systemd's credentials."))
      << service.standardError();
  // The error log was switched on above so that it can be searched along with stderr: neither may
  // hold the password.
  expectNoSecret(service.standardError() + session.errorLog(), options);
}

// Credentials that reach the service after its start: an item stored in
// the keyring, which had none; a keyring that was locked, replaced by an
// unlocked one (a desktop at login). The next request the parent refuses
// makes the service look again, and a later one signs in.
TEST(LinuxProgram, CredentialsThatAppearAfterTheStartAreUsed) {
  enum class Late { Stored, Unlocked };
  // Session, parent and service are created anew in each round, so credentials found in the first
  // cannot help the second.
  for (Late late : {Late::Stored, Late::Unlocked}) {
    SCOPED_TRACE(late == Late::Stored ? "stored" : "unlocked");
    fx::ServiceSession session({true, true});
    BasicParent parent;
    // Here the item exists before the service starts but sits in a locked keyring; in the other
    // case the keyring is open and empty. Either way the service begins without usable
    // credentials.
    if (late == Late::Unlocked) {
      session.storeCredentials(parent.options.user, parent.options.password);
      ASSERT_TRUE(session.lockKeyring());
    }
    const uint16_t port = fx::freeLoopbackPort();
    session.writeDefaults(parent.defaults(port));
    fx::ServiceProcess service(session);
    ASSERT_TRUE(fx::eventually([&] { return fx::acceptsConnections(port); })) << service.standardError();
    const std::string url = parent.target("/x");
    // This request does two jobs: it shows that the parent lets nothing through yet, and its
    // refusal is what prompts the service to look for credentials again.
    EXPECT_NE(fx::curlStatus(port, url), 200);
    if (late == Late::Stored)
      session.storeCredentials(parent.options.user, parent.options.password);
    else
      session.restartKeyring();
    // Repeats the request, since the one that triggers the new look may itself still fail. Polling
    // ends at the first 200, which is why the origin's count below is exactly 1.
    EXPECT_TRUE(fx::eventually([&] { return fx::curlStatus(port, url) == 200; }, 30s)) << service.standardError();
    EXPECT_EQ(parent.origin.requestCount(), 1u) << "only the signed-in request passed the parent";
    EXPECT_TRUE(has(service.standardError(), "Credentials for the parent proxy: user 'alice' from the keyring."))
        << service.standardError();
  }
}

// Besides refusing the file, the service has to carry on without a log: each case also expects the
// reason on stderr and an ordinary request answered.
TEST(LinuxProgram, TheErrorLogIsNeverOpenedThroughALinkNorIntoAnotherUsersFile) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& victim)> plant;
    const char* said;
  } cases[] = {
      {"symbolic link",
       [](const std::string& path, const std::string& victim) { std::filesystem::create_symlink(victim, path); },
       "is a symbolic link"},
      {"FIFO", [](const std::string& path, const std::string&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "is not a regular file"},
      {"another user's file",
       [](const std::string& path, const std::string&) {
         // The file is created first and given away afterwards, so it exists under a foreign owner
         // by the time the service looks at it.
         std::ofstream(path) << "";
         ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
       },
       "belongs to another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "another user's file" && ::geteuid() != 0) continue;  // only root can make one
    fx::ServiceSession session;
    fx::OriginServer origin;
    const std::string victim = session.dir() + "/victim";
    std::ofstream(victim) << "untouched\n";
    // No service has run in this session yet, so the folder for the log may be missing, and
    // planting anything in it would then fail.
    std::filesystem::create_directories(std::filesystem::path(session.errorLogPath()).parent_path());
    c.plant(session.errorLogPath(), victim);
    const uint16_t port = fx::freeLoopbackPort();
    session.writeDefaults("{\"LocalPort\": " + std::to_string(port) + ", \"KeepErrorLog\": true}");
    fx::ServiceProcess service(session);
    ASSERT_TRUE(fx::eventually([&] { return fx::acceptsConnections(port); })) << service.standardError();
    // A failure, whose dump would go to an open log, then a request served.
    const fx::ClosedLoopbackPort closed;
    // The status is ignored on purpose: nothing listens on that port, and the request is made just
    // to cause a failure worth logging.
    fx::curlStatus(port, "http://127.0.0.1:" + std::to_string(closed.port()) + "/");
    EXPECT_EQ(fx::curlStatus(port, origin.url("/")), 200);
    EXPECT_TRUE(has(service.standardError(),
                    std::string("Failed to create error log file at '") + session.errorLogPath() + "': "))
        << service.standardError();
    EXPECT_TRUE(has(service.standardError(), c.said)) << service.standardError();
    // This matters most for the symbolic link, which points here: a log opened through it would
    // have changed the text.
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "untouched\n");
  }
}

// Sets up a session with a keyring, a parent and settings that name it, then leaves the
// credentials to each test. The checks run as separate processes, so a test can change the keyring
// or the settings file before a check and that run will find the new state.
class RouteCheck : public ::testing::Test {
 protected:
  // The body runs after all members are initialised, so it may use `configuredPort` although that
  // is declared last.
  RouteCheck() : session({true, true}) { session.writeDefaults(parent.defaults(configuredPort)); }
  // Runs `--check` with `arguments`; its exit status and output.
  std::pair<std::optional<int>, std::string> check(const std::vector<std::string>& arguments = {}) {
    std::vector<std::string> words = {"--check"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    fx::ServiceProcess process(session, {}, "", words);
    // If the check has not ended in time the status stays empty, which equals none of the expected
    // values, so a hanging check fails the test.
    std::optional<int> status = process.wait(120s);
    return {status, process.standardError()};
  }
  std::string target(const std::string& path) const { return parent.target(path); }

  fx::ServiceSession session;
  BasicParent parent;
  // This reference, the pointer to squid and the reference to the origin all lead into `parent`,
  // which therefore has to be declared before them.
  const fx::AuthenticatingSquid::Options& options = parent.options;
  fx::AuthenticatingSquid* const squid = parent.squid.get();
  fx::OriginServer& origin = parent.origin;
  const uint16_t configuredPort = fx::freeLoopbackPort();
};

TEST_F(RouteCheck, PrintsEachStepAndSucceedsWhenTheTargetAnswers) {
  session.storeCredentials(options.user, options.password);
  // The configured port is someone else's: the check never opens it.
  Poco::Net::ServerSocket taken(Poco::Net::SocketAddress("127.0.0.1", configuredPort));
  // The names bound here refer to one stored pair, so later runs in the same test assign to them
  // through std::tie instead of declaring new ones.
  auto [status, said] = check({target("/checked")});
  EXPECT_EQ(status, std::optional<int>(0)) << said;
  for (const std::string& line :
       {std::string("Route: the parent proxy 127.0.0.1:") + std::to_string(squid->port()) + ", then direct.",
        std::string("Credentials for the parent proxy: user 'alice' from the keyring."),
        std::string("Request: GET ") + target("/checked"), std::string("Scheme used: Basic as 'alice'"),
        std::string("Answer: 200 OK"), std::string("Status: 8 WorkingWell"),
        std::string("Result: the target answered.")})
    EXPECT_TRUE(has(said, line + "\n")) << line << "\n" << said;
  EXPECT_TRUE(has(said, "  | ")) << "the exchange, step by step: " << said;
  // The output traces an exchange that signed in with Basic, so both the plain password and its
  // encoded form are looked for.
  expectNoSecret(said, options);
  // The parent's demand for credentials and the repeated request add up to a single request at the
  // origin.
  EXPECT_EQ(origin.requestCount(), 1u);

  // The default target, a host that cannot exist: the parent's answer is enough.
  std::tie(status, said) = check();
  EXPECT_EQ(status, std::optional<int>(0)) << said;
  EXPECT_TRUE(has(said, "Result: the route works; the parent answered")) << said;
}

// The PAC script names the parent; it runs on the check's main loop as in the service.
TEST_F(RouteCheck, FollowsThePacScript) {
  session.storeCredentials(options.user, options.password);
  const std::string script = session.dir() + "/route.pac";
  std::ofstream(script) << "function FindProxyForURL(url, host) { return 'PROXY 127.0.0.1:" +
                               std::to_string(squid->port()) + "; DIRECT'; }";
  // Replaces the settings written by the fixture. They no longer name a RemoteHost, so the parent
  // can be found through the script alone.
  session.writeDefaults("{\"LocalPort\": " + std::to_string(configuredPort) +
                        ", \"UseProxyAutoConfiguration\": true, \"ProxyAutoConfigurationURL\": \"file://" + script +
                        "\"}");
  auto [status, said] = check({target("/by-pac")});
  EXPECT_EQ(status, std::optional<int>(0)) << said;
  EXPECT_TRUE(has(said, "Route: the proxies of the PAC script file://" + script + ", then direct.\n")) << said;
  EXPECT_TRUE(has(said, "Parent proxy: 127.0.0.1:" + std::to_string(squid->port()) + "\n")) << said;
  EXPECT_TRUE(has(said, "Scheme used: Basic as 'alice'\n")) << said;
  EXPECT_EQ(origin.requestCount(), 1u);
}

TEST_F(RouteCheck, FailsWithTheReasonWhenTheParentRefusesTheCredentials) {
  // The user is right and the password wrong, so credentials are found and sent, and it is the
  // parent that turns them down. That is a different outcome from having none.
  session.storeCredentials(options.user, "not-the-password");
  auto [status, said] = check({target("/refused")});
  EXPECT_EQ(status, std::optional<int>(1)) << said;
  EXPECT_TRUE(has(said, "Status: 7 AuthFailing")) << said;
  EXPECT_TRUE(has(said, "TarnwickService: check failed: The parent proxy refused the Basic credentials of 'alice'."))
      << said;
  EXPECT_FALSE(has(said, "not-the-password")) << said;
  // Although the route ends in "then direct", a refusal by the parent must not let the request
  // reach the origin.
  EXPECT_EQ(origin.requestCount(), 0u);

  // A URL the check cannot use is a mistake in the command line, so it ends with the usage status
  // and not with the 1 of a route that failed. A calling script can tell the two apart.
  std::tie(status, said) = check({"ftp://example/"});
  EXPECT_EQ(status, std::optional<int>(kUsageExitStatus)) << said;
}

}  // namespace
}  // namespace Tarnwick
