// Fetching PAC scripts: redirects within bounds, size cap, timeouts and a
// certificate that is not trusted.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <Poco/Net/ServerSocket.h>
#include <gtest/gtest.h>

#include "platform/PacException.h"
#include "platform/PacFetcher.h"
#include "tests/fixtures/Ports.h"
#include "tests/fixtures/ScriptedParent.h"
#include "tests/fixtures/ServiceSession.h"
#include "tests/fixtures/TricklingServer.h"

namespace Tarnwick {
namespace {

namespace fx = ::Tarnwick::Testing;

// Turns the expected exception into its message so that it can be compared in one line. A fetch
// that succeeds gives "no failure", which matches none of the expected texts; an exception of
// another type passes through and fails the test.
std::string failureOf(const std::string& url, const PacFetchOptions& options = {}) {
  try {
    fetchPacScript(url, options);
  } catch (const PacException& e) {
    return e.message();
  }
  return "no failure";
}

TEST(PacFetcher, RedirectsSizeAndStatus) {
  PacFetchOptions options;
  options.maxBytes = 1000;
  fx::ScriptedParent server([](const fx::ScriptedRequest& request, size_t) {
    fx::ScriptedReply reply;
    if (request.target == "/moved") {
      // The Location is relative, so the fetcher has to resolve it against the URL it has just
      // asked for.
      reply.head = "HTTP/1.1 302 Found\r\nLocation: /real.pac\r\n";
    } else if (request.target == "/loop") {
      reply.head = "HTTP/1.1 301 Moved Permanently\r\nLocation: /loop\r\n";
    } else if (request.target == "/to-file") {
      reply.head = "HTTP/1.1 307 Temporary Redirect\r\nLocation: file:///etc/passwd\r\n";
    } else if (request.target == "/big.pac") {
      // 1001 bytes are one more than the cap of 1000 set above.
      reply = fx::ScriptedParent::status(200, "OK", std::string(1001, 'x'));
    } else if (request.target == "/real.pac") {
      reply = fx::ScriptedParent::status(200, "OK", "function FindProxyForURL(u, h) { return 'DIRECT'; }");
    } else {
      reply = fx::ScriptedParent::status(404, "Not Found");
    }
    return reply;
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(fetchPacScript(base + "/moved", options), "function FindProxyForURL(u, h) { return 'DIRECT'; }");
  EXPECT_EQ(failureOf(base + "/loop", options), "the PAC URL was redirected too often");
  // Two requests for /moved and /real.pac, one for the first /loop, and one for each redirect
  // followed: a limit of 5 would give 2 + 1 + 5 = 8. The count has to be taken here, before the
  // fetches below add to it.
  EXPECT_EQ(server.requests().size(), 2u + 1u + static_cast<size_t>(options.maxRedirects));
  EXPECT_EQ(failureOf(base + "/to-file", options), "the PAC URL was redirected to an unsupported scheme");
  EXPECT_EQ(failureOf(base + "/big.pac", options), "the PAC script is larger than 1000 bytes");
  EXPECT_EQ(failureOf(base + "/nothing", options), "the PAC server answered 404 Not Found");
}

TEST(PacFetcher, FilesAndTheirLimits) {
  char pathTemplate[] = "/tmp/tarnwick-fetch.XXXXXX";
  // mkdtemp replaces the X characters in place, so the template is a writable array and not a
  // string literal.
  const std::string dir = ::mkdtemp(pathTemplate);
  // The temporary stream closes at the end of the statement, so the contents are on disk before
  // the fetch reads them.
  std::ofstream(dir + "/ok.pac") << "script";
  std::ofstream(dir + "/big.pac") << std::string(2000, 'x');
  PacFetchOptions options;
  options.maxBytes = 1000;
  EXPECT_EQ(fetchPacScript("file://" + dir + "/ok.pac", options), "script");
  EXPECT_EQ(failureOf("file://" + dir + "/big.pac", options), "the PAC script is larger than 1000 bytes");
  // dir begins with a slash, so the URL has three slashes and an empty host part. A directory is
  // refused before anything is read.
  EXPECT_EQ(failureOf("file://" + dir, options), "the PAC file " + dir + " is not a regular file");
  // Here "elsewhere" takes the place of the host, and the same existing file is refused for that
  // alone.
  EXPECT_EQ(failureOf("file://elsewhere" + dir + "/ok.pac", options), "a file:// PAC URL must name a local file");
  std::filesystem::remove_all(dir);
}

TEST(PacFetcher, SilentServerTimesOut) {
  // Accepts (through the backlog) and never answers.
  Poco::Net::ServerSocket silent;
  // Port 0 lets the system choose a free port; the URL below asks the socket which one it got.
  silent.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
  silent.listen(4);
  PacFetchOptions options;
  options.readTimeout = std::chrono::milliseconds(300);
  EXPECT_EQ(failureOf("http://127.0.0.1:" + std::to_string(silent.address().port()) + "/x.pac", options),
            "the PAC server did not answer in time");
}

TEST(PacFetcher, ATricklingServerMeetsTheTotalDeadline) {
  fx::TricklingServer server;
  PacFetchOptions options;
  // The read timeout is longer than the total, so it cannot be what ends this fetch. 100000 bytes
  // in 83 min is about one byte every 50 ms, which never leaves the reader waiting for 2000 ms.
  options.readTimeout = std::chrono::milliseconds(2000);
  options.totalTimeout = std::chrono::milliseconds(1000);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failureOf(server.url(), options), "the PAC server did not send the script within 1 s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "the 100000 bytes take 83 min";
  // Polled, because the server notices the closed connection some time after the fetch has
  // returned.
  EXPECT_TRUE(fx::eventually([&] { return server.open() == 0; }, std::chrono::seconds(5))) << "the connection is cut";
}

TEST(PacFetcher, AnAbandonedFetchIsCutOff) {
  fx::TricklingServer server;
  // Atomic because this thread sets it while the fetch reads it. The options hold a pointer to it,
  // so it has to outlive the fetch.
  std::atomic<bool> abandoned{false};
  PacFetchOptions options;
  options.abandoned = &abandoned;
  std::string failure;
  std::thread fetch([&] { failure = failureOf(server.url(), options); });
  // Waits for the connection, so that the flag interrupts a fetch under way and not one that has
  // yet to start.
  ASSERT_TRUE(fx::eventually([&] { return server.open() == 1; }, std::chrono::seconds(5)));
  abandoned = true;
  // The join also makes it valid to read the failure text, which the other thread wrote.
  fetch.join();
  EXPECT_EQ(failure, "the evaluation was dropped: nobody waits for its answer any more");
  EXPECT_TRUE(fx::eventually([&] { return server.open() == 0; }, std::chrono::seconds(5)));
  // Abandoned before it starts, it does not connect at all.
  EXPECT_EQ(failureOf(server.url(), options), "the evaluation was dropped: nobody waits for its answer any more");
  // Still the one connection of the first fetch: the second looked at the flag before connecting.
  EXPECT_EQ(server.connections(), 1);
}

TEST(PacFetcher, UntrustedCertificateIsRefused) {
  char pathTemplate[] = "/tmp/tarnwick-tls.XXXXXX";
  const std::string dir = ::mkdtemp(pathTemplate);
  // The certificate names localhost, the host of the URL below, but is signed by itself. The name
  // fits, so what is left to refuse is the missing trust.
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout " + dir +
                         "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1")
                            .c_str()),
            0);
  const uint16_t port = fx::freeLoopbackPort();
  const pid_t server = ::fork();
  if (server == 0) {
    ::execlp("openssl", "openssl", "s_server", "-quiet", "-accept", ("127.0.0.1:" + std::to_string(port)).c_str(),
             "-cert", (dir + "/cert.pem").c_str(), "-key", (dir + "/key.pem").c_str(), "-www", nullptr);
    ::_exit(127);
  }
  // openssl needs a moment to listen: up to 100 tries 50 ms apart, about 5 s.
  for (int i = 0; i < 100 && !fx::acceptsConnections(port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The result is kept and checked only after the server process and the directory are gone, so a
  // failed expectation leaves neither behind.
  const std::string failure = failureOf("https://localhost:" + std::to_string(port) + "/x.pac");
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  std::filesystem::remove_all(dir);
  EXPECT_NE(failure.find("certificate"), std::string::npos) << failure;
}

}  // namespace
}  // namespace Tarnwick
