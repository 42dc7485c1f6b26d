// Uploads through the whole engine as real clients send them: curl with its
// default headers (Expect: 100-continue above 1 MB) and a client that waits
// for the 100 before it sends its body, chunked and with Content-Length,
// direct to an origin that sends interim answers and through squid with
// each scheme; and a gigabyte in bounded memory, its temporary file gone
// however the request ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <Poco/NumberFormatter.h>
#include <Poco/URI.h>

#include "Core/BodyPipe.h"
#include "Core/RequestBody.h"
#include "tests/fixtures/AuthenticatingSquid.h"
#include "tests/fixtures/Bytes.h"
#include "tests/fixtures/Command.h"
#include "tests/fixtures/EngineFixture.h"
#include "tests/fixtures/KdcRealm.h"
#include "tests/fixtures/OriginServer.h"
#include "tests/fixtures/ProcessStatus.h"
#include "tests/fixtures/RawHttp.h"
#include "tests/fixtures/RawPeer.h"
#include "tests/fixtures/ServiceSession.h"
#include "tests/fixtures/Squid.h"

namespace Tarnwick {
namespace {

using Testing::AuthenticatingSquid;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr uint64_t kMB = 1000 * 1000;
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
constexpr bool kThreadSanitizer = __has_feature(thread_sanitizer);
#else
constexpr bool kThreadSanitizer = false;
#endif
constexpr uint64_t kGiB = uint64_t(1) << 30;

// A folder of this test's own, removed at the end.
class Scratch {
 public:
  Scratch() {
    std::string name = (std::filesystem::temp_directory_path() / "tarnwick-upload.XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    _dir = name;
  }
  ~Scratch() { std::filesystem::remove_all(_dir); }
  const std::string& dir() const { return _dir; }

  // A file of `size` pattern bytes.
  std::string patternFile(uint64_t size) const {
    const std::string path = _dir + "/pattern-" + std::to_string(size);
    std::ofstream out(path, std::ios::binary);
    std::vector<char> piece(1 << 20);
    for (uint64_t done = 0; done < size;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), size - done));
      Testing::fillPattern(done, piece.data(), n);
      out.write(piece.data(), static_cast<std::streamsize>(n));
      done += n;
    }
    return path;
  }

 private:
  std::string _dir;
};

struct Upload {
  int status = 0;
  std::string body;  // the origin's echo
};

// curl as a user runs it: its default headers, so Expect: 100-continue. It
// would wait 30 s for a 100 that does not come, beyond its time limit.
Upload curlUpload(uint16_t proxyPort, const std::string& file, const std::string& url, bool chunked,
                  std::string& trace) {
  const std::string traceFile = file + ".trace";
  const std::string out = Testing::commandOutput(
      "curl -sS -v --max-time 25 --expect100-timeout 30 -x http://127.0.0.1:" + std::to_string(proxyPort) + " -T '" +
      file + "'" + (chunked ? " -H 'Transfer-Encoding: chunked'" : "") + " -w '\\n%{http_code}' '" + url + "' 2>'" +
      traceFile + "'");
  std::ifstream in(traceFile);
  trace.assign(std::istreambuf_iterator<char>(in), {});
  Upload upload;
  const size_t last = out.rfind('\n');
  if (last == std::string::npos) return upload;
  upload.status = std::atoi(out.c_str() + last + 1);
  upload.body = out.substr(0, last);
  return upload;
}

void sendChunkedPattern(Poco::Net::StreamSocket& socket, uint64_t size) {
  const uint64_t piece = 1 << 20;
  for (uint64_t done = 0; done < size; done += piece) {
    const size_t n = static_cast<size_t>(std::min(piece, size - done));
    Testing::sendAll(socket, Poco::NumberFormatter::formatHex(n) + "\r\n" + Testing::pattern(done, n) + "\r\n");
  }
  Testing::sendAll(socket, "0\r\n\r\n");
}

// A client that sends no body byte before it has the 100 (it gives up after
// the socket's 30 s receive timeout).
Upload uploadAfterContinue(uint16_t proxyPort, const std::string& url, uint64_t size, bool chunked) {
  Poco::Net::StreamSocket socket = Testing::connectLocal(proxyPort);
  Testing::sendAll(
      socket, "PUT " + url + " HTTP/1.1\r\nHost: " + Poco::URI(url).getAuthority() + "\r\nExpect: 100-continue\r\n" +
                  (chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(size) + "\r\n") +
                  "\r\n");
  std::string rest;
  const std::string interim = Testing::receiveHead(socket, rest);
  EXPECT_EQ("HTTP/1.1 100", interim.substr(0, 12));
  if (chunked) {
    sendChunkedPattern(socket, size);
  } else {
    Testing::sendPattern(socket, size);
  }
  const Testing::RawResponse response = Testing::receiveResponse(socket, rest);
  return Upload{response.status, response.body};
}

void expectIntact(const Upload& upload, uint64_t size) {
  EXPECT_EQ(200, upload.status) << upload.body;
  EXPECT_THAT(upload.body, HasSubstr("body-size: " + std::to_string(size) + "\n"));
  EXPECT_THAT(upload.body, HasSubstr("body-sha256: " + Testing::sha256OfPattern(size) + "\n"));
  // Met by the engine on the client's leg, never asked again upstream.
  EXPECT_THAT(upload.body, Not(HasSubstr("Expect:")));
}

struct Route {
  const char* name;
  std::optional<AuthenticatingSquid::Scheme> scheme;  // none: direct
};

void PrintTo(const Route& route, std::ostream* out) { *out << route.name; }

const std::string kUser = "alice";
const std::string kPassword = "parent-secret";

// The engine in front of `route`: direct, or through a squid that demands
// the route's scheme (Negotiate against a realm of its own).
class RouteUnderTest {
 public:
  explicit RouteUnderTest(const Route& route) {
    if (!route.scheme) {
      Settings settings = Testing::directSettings();
      settings.mutable_server()->set_http_session_timeout(20);
      _engine = std::make_unique<Testing::EngineFixture>(settings);
      return;
    }
    AuthenticatingSquid::Options options;
    options.schemes = {*route.scheme};
    options.user = kUser;
    options.password = kPassword;
    ProxyAuthOptions auth;
    std::string host = "127.0.0.1";
    if (*route.scheme == AuthenticatingSquid::Negotiate) {
      _realm = std::make_unique<Fixtures::KdcRealm>();
      options.krb5Config = _realm->dir() + "/krb5.conf";
      options.keytab = _realm->keytab();
      options.servicePrincipal = _realm->servicePrincipal();
      host = "localhost";  // the service name comes from the parent's host name
    } else {
      auth.set_username(kUser);
      auth.set_password(kPassword);
    }
    _squid = std::make_unique<AuthenticatingSquid>(options);
    _engine = std::make_unique<Testing::EngineFixture>(Testing::viaParent(host, _squid->port(), auth));
  }
  ~RouteUnderTest() {
    _engine.reset();
    _squid.reset();
    _realm.reset();
  }

  uint16_t port() { return _engine->port(); }
  Testing::RecordingListener& listener() { return _engine->listener(); }

 private:
  std::unique_ptr<Fixtures::KdcRealm> _realm;
  std::unique_ptr<AuthenticatingSquid> _squid;
  std::unique_ptr<Testing::EngineFixture> _engine;
};

class Uploads : public ::testing::TestWithParam<Route> {
 protected:
  void SetUp() override {
    if (GetParam().scheme && !Testing::Squid::available()) GTEST_SKIP() << "squid is not installed";
  }
};

TEST_P(Uploads, EveryClientAndFramingArrivesIntactWithoutWaiting) {
  Scratch scratch;
  Testing::OriginServer origin;
  RouteUnderTest route(GetParam());
  // The origin sends 100 and 103 before it reads a body, asked or not.
  const std::string url = origin.url("/upload?interim=100,103");
  size_t uploads = 0;
  for (const uint64_t size : {5 * kMB, 50 * kMB}) {
    const std::string file = scratch.patternFile(size);
    for (const bool chunked : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (chunked ? " bytes chunked" : " bytes with Content-Length"));
      {
        SCOPED_TRACE("curl");
        std::string trace;
        expectIntact(curlUpload(route.port(), file, url, chunked, trace), size);
        EXPECT_THAT(trace, HasSubstr("> Expect: 100-continue"));
        EXPECT_THAT(trace, HasSubstr("< HTTP/1.1 100"));
      }
      {
        SCOPED_TRACE("a client that waits for the 100");
        expectIntact(uploadAfterContinue(route.port(), url, size, chunked), size);
      }
      uploads += 2;
      EXPECT_EQ(uploads, origin.requestCount());  // each body delivered once
    }
    std::filesystem::remove(file);
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, Uploads,
                         ::testing::Values(Route{"Direct", std::nullopt}, Route{"Basic", AuthenticatingSquid::BasicMd5},
                                           Route{"Digest", AuthenticatingSquid::Digest},
                                           Route{"Ntlm", AuthenticatingSquid::Ntlm},
                                           Route{"Negotiate", AuthenticatingSquid::Negotiate}),
                         [](const ::testing::TestParamInfo<Route>& info) { return std::string(info.param.name); });

// An interim answer that comes in pieces while the origin reads nothing yet:
// the body waits for its end, then goes on.
// Reads a body of `size` bytes after its head (`rest` holds its start) and
// returns its digest; an empty text when the connection ends first.
std::string receiveBodyDigest(Poco::Net::StreamSocket& socket, const std::string& rest, uint64_t size) {
  Testing::Sha256 sha;
  sha.update(rest);
  uint64_t received = rest.size();
  char buffer[65536];
  while (received < size) {
    const int n = socket.receiveBytes(buffer, static_cast<int>(std::min<uint64_t>(sizeof buffer, size - received)));
    if (n <= 0) return {};
    sha.update(buffer, static_cast<size_t>(n));
    received += static_cast<uint64_t>(n);
  }
  return sha.hex();
}

TEST(UploadInterim, AnInterimAnswerInPiecesIsReadAndTheBodyGoesOn) {
  const uint64_t size = 5 * kMB;
  Testing::RawPeer origin([](Poco::Net::StreamSocket& socket) {
    std::string rest;
    Testing::receiveHead(socket, rest);
    Testing::sendAll(socket, "HTTP/1.1 1");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the engine's buffers fill meanwhile
    Testing::sendAll(socket, "00 Continue\r\n\r\n");
    const std::string hex = receiveBodyDigest(socket, rest, size);
    Testing::sendAll(socket, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(hex.size()) + "\r\n\r\n" + hex);
  });
  Testing::EngineFixture engine;
  const Testing::ProxyReply reply = Testing::fetchThroughProxy(
      engine.port(), "POST", "http://" + origin.authority() + "/", Testing::pattern(0, size));
  EXPECT_EQ(200, reply.status) << reply.body;
  EXPECT_EQ(Testing::sha256OfPattern(size), reply.body);
  ASSERT_TRUE(engine.listener().waitForFinished(1));
  EXPECT_THAT(engine.listener().finished()[0].communication_dump(), HasSubstr(" < HTTP/1.1 100 Continue"));
}

// ---------------------------------------------------------------------------
// A body that goes on as it arrives and is still replayed whole.

// The same for a chunked body (no extensions or trailers).
std::string receiveChunkedDigest(Poco::Net::StreamSocket& socket, std::string rest) {
  Testing::Sha256 sha;
  const auto fill = [&](size_t wanted) {
    char buffer[65536];
    while (rest.size() < wanted) {
      const int n = socket.receiveBytes(buffer, sizeof buffer);
      if (n <= 0) return false;
      rest.append(buffer, static_cast<size_t>(n));
    }
    return true;
  };
  for (;;) {
    size_t end;
    while ((end = rest.find("\r\n")) == std::string::npos)
      if (!fill(rest.size() + 1)) return {};
    const size_t size = std::stoul(rest.substr(0, end), nullptr, 16);
    rest.erase(0, end + 2);
    if (!fill(size + 2)) return {};
    if (size == 0) return sha.hex();
    sha.update(rest.substr(0, size));
    rest.erase(0, size + 2);
  }
}

// Reads until the peer is gone; returns how many bytes came.
uint64_t drain(Poco::Net::StreamSocket& socket) {
  uint64_t received = 0;
  char buffer[65536];
  try {
    while (const int n = socket.receiveBytes(buffer, sizeof buffer)) {
      if (n < 0) break;
      received += static_cast<uint64_t>(n);
    }
  } catch (const Poco::Exception&) {
    // reset by the engine
  }
  return received;
}

std::string contentLength(const std::string& head) {
  const size_t at = head.find("\r\nContent-Length: ");
  return at == std::string::npos ? std::string() : head.substr(at + 18, head.find("\r\n", at + 18) - at - 18);
}

// The answer of a peer that read the whole body: its digest.
// `close`: the origin says it closes after this answer.
void answerWithDigest(Poco::Net::StreamSocket& socket, const std::string& digest, bool close = false) {
  Testing::sendAll(socket, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(digest.size()) +
                               (close ? "\r\nConnection: close" : "") + "\r\n\r\n" + digest);
}

// The parent answers 407 to the head alone and reads nothing of the body:
// the engine stops sending it and sends it whole with the credentials on a
// connection of their own, the stored start and then the rest as it comes.
TEST(UploadStreaming, AnEarly407StopsTheSendingAndTheBodyIsReplayedWhole) {
  const uint64_t size = 64 * kMB;  // far beyond what the socket buffers between them hold
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with Content-Length");
    std::atomic<int> legs{0};
    std::atomic<uint64_t> firstLegBytes{0};
    std::string firstHead;
    std::string secondHead;
    Testing::RawPeer parent([&](Poco::Net::StreamSocket& socket) {
      std::string rest;
      const std::string head = Testing::receiveHead(socket, rest);
      if (legs++ == 0) {
        firstHead = head;
        Testing::sendAll(socket,
                         "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"r\"\r\n"
                         "Content-Length: 0\r\n\r\n");
        firstLegBytes = rest.size() + drain(socket);
        return;
      }
      secondHead = head;
      const bool chunkedLeg = head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos;
      answerWithDigest(socket, chunkedLeg ? receiveChunkedDigest(socket, rest) : receiveBodyDigest(socket, rest, size));
    });
    ProxyAuthOptions auth;
    auth.set_username(kUser);
    auth.set_password(kPassword);
    Testing::EngineFixture engine(Testing::viaParent("127.0.0.1", parent.port(), auth));
    const Testing::ProxyReply reply = Testing::fetchThroughProxy(engine.port(), "POST", "http://origin.invalid/up",
                                                                 Testing::pattern(0, size), chunked);
    EXPECT_EQ(200, reply.status) << reply.body;
    EXPECT_EQ(Testing::sha256OfPattern(size), reply.body);
    EXPECT_EQ(2, legs.load());
    // Both legs frame the body as it comes: the second goes on with what the
    // client had not sent yet when the 407 came.
    const std::string framing = chunked ? "\r\nTransfer-Encoding: chunked\r\n" : "\r\nContent-Length: 64000000\r\n";
    EXPECT_THAT(firstHead, HasSubstr(framing));
    EXPECT_LT(firstLegBytes.load(), size);
    EXPECT_THAT(secondHead, HasSubstr("\r\nProxy-Authorization: Basic "));
    EXPECT_THAT(secondHead, HasSubstr(framing));
    ASSERT_TRUE(engine.listener().waitForFinished(1));
    EXPECT_THAT(engine.listener().finished()[0].communication_dump(),
                HasSubstr("The answer came before the whole request body was sent."));
  }
}

// An early 407 that no scheme can answer: the client is answered once it
// has sent all of its body, so it reads the answer instead of a reset.
TEST(UploadStreaming, AnEarly407NoSchemeAnswersIsAnsweredAfterTheWholeBody) {
  const uint64_t size = 64 * kMB;
  Testing::RawPeer parent([](Poco::Net::StreamSocket& socket) {
    std::string rest;
    Testing::receiveHead(socket, rest);
    Testing::sendAll(socket,
                     "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Unknown\r\n"
                     "Content-Length: 0\r\n\r\n");
    drain(socket);
  });
  Testing::EngineFixture engine(Testing::viaParent("127.0.0.1", parent.port(), ProxyAuthOptions()));
  const Testing::ProxyReply reply = Testing::fetchThroughProxy(engine.port(), "POST", "http://origin.invalid/up",
                                                               Testing::pattern(0, size));
  EXPECT_EQ(503, reply.status);
  EXPECT_THAT(reply.body, HasSubstr("Failed to authorize at parent proxy."));
}

// The first parent takes part of the body and drops the connection. The
// body was sent, if only in part: an idempotent request goes whole to the
// next parent, any other request not at all.
TEST(UploadStreaming, ABodyCutOffByOneParentGoesWholeToTheNextOnlyWhenIdempotent) {
  const uint64_t size = 8 * kMB;
  for (const std::string method : {"PUT", "POST"}) {
    SCOPED_TRACE(method);
    const bool idempotent = method == "PUT";
    Testing::RawPeer failing([](Poco::Net::StreamSocket& socket) {
      std::string rest;
      Testing::receiveHead(socket, rest);
      std::vector<char> part(kMB);
      for (size_t got = rest.size(); got < part.size();) {
        const int n = socket.receiveBytes(part.data(), static_cast<int>(part.size() - got));
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      socket.close();
    });
    std::string nextDigest;
    Testing::RawPeer next([&](Poco::Net::StreamSocket& socket) {
      std::string rest;
      const std::string head = Testing::receiveHead(socket, rest);
      nextDigest = receiveBodyDigest(socket, rest, std::stoull(contentLength(head)));
      answerWithDigest(socket, nextDigest);
    });
    Testing::EngineFixture engine(
        Testing::viaParents({{"127.0.0.1", failing.port()}, {"127.0.0.1", next.port()}}, ProxyAuthOptions()));
    const Testing::ProxyReply reply = Testing::fetchThroughProxy(engine.port(), method, "http://origin.invalid/up",
                                                                 Testing::pattern(0, size));
    ASSERT_TRUE(engine.listener().waitForFinished(1));
    EXPECT_EQ(1, failing.connections());
    if (idempotent) {
      EXPECT_EQ(200, reply.status) << reply.body;
      EXPECT_EQ(Testing::sha256OfPattern(size), nextDigest);
    } else {
      EXPECT_EQ(503, reply.status) << reply.body;
      EXPECT_EQ(0, next.connections());
      EXPECT_THAT(engine.listener().finished()[0].communication_dump(),
                  HasSubstr("Not sending the request again: its body has already gone to another candidate."));
    }
  }
}

// ---------------------------------------------------------------------------
// A gigabyte in bounded memory.

// Points the engine's temporary files at a folder of the test's own (the
// user's cache folder comes first).
class SpillFolder {
 public:
  SpillFolder() : _dir(_scratch.dir() + "/cache") {
    std::filesystem::create_directory(_dir);
    const char* previous = std::getenv("XDG_CACHE_HOME");
    if (previous != nullptr) _previous = previous;
    ::setenv("XDG_CACHE_HOME", _dir.c_str(), 1);
  }
  ~SpillFolder() {
    if (_previous) {
      ::setenv("XDG_CACHE_HOME", _previous->c_str(), 1);
    } else {
      ::unsetenv("XDG_CACHE_HOME");
    }
  }
  const std::string& dir() const { return _dir; }
  bool empty() const { return std::filesystem::is_empty(_dir); }

 private:
  Scratch _scratch;
  std::string _dir;
  std::optional<std::string> _previous;
};

// Watches, while it lives, the engine's temporary files in `dir`: how many
// were open at once and whether each was private to its owner.
class SpillWatch {
 public:
  explicit SpillWatch(const std::string& dir)
      : _thread([this, dir] {
          while (!_stop) {
            const std::vector<std::string> open = Testing::openFilesIn(dir);
            for (const std::string& fd : open) {
              struct stat info {};
              if (::stat(fd.c_str(), &info) == 0 && (info.st_mode & 0777) != 0600) _private = false;
            }
            _most = std::max(_most.load(), open.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~SpillWatch() { stop(); }
  void stop() {
    _stop = true;
    if (_thread.joinable()) _thread.join();
  }
  size_t most() const { return _most; }
  bool allPrivate() const { return _private; }

 private:
  std::atomic<bool> _stop{false};
  std::atomic<size_t> _most{0};
  std::atomic<bool> _private{true};
  std::thread _thread;
};

Poco::Net::StreamSocket startUpload(uint16_t proxyPort, const std::string& url, uint64_t size) {
  Poco::Net::StreamSocket socket = Testing::connectLocal(proxyPort);
  socket.setReceiveTimeout(Poco::Timespan(120, 0));
  Testing::sendAll(socket, "POST " + url + " HTTP/1.1\r\nHost: " + Poco::URI(url).getAuthority() +
                               "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
  return socket;
}

// The whole process is measured: engine, origin and client. Its peak
// resident size is started afresh before the upload, so what it grew by is
// the upload's own cost, the sanitizer's shadow included.
TEST(UploadMemory, GigabyteDirectAndThroughNtlmSquid) {
  const std::string sha = Testing::sha256OfPattern(kGiB);
  for (const Route& r : {Route{"direct", std::nullopt}, Route{"NTLM squid", AuthenticatingSquid::Ntlm}}) {
    SCOPED_TRACE(r.name);
    if (r.scheme && !Testing::Squid::available()) continue;
    SpillFolder spill;
    Testing::OriginServer origin;
    RouteUnderTest route(r);
    Testing::resetPeakResidentSize();
    const long before = Testing::statusKilobytes("VmRSS");
    SpillWatch watch(spill.dir());
    Poco::Net::StreamSocket client = startUpload(route.port(), origin.url("/upload"), kGiB);
    Testing::sendPattern(client, kGiB);
    std::string rest;
    const Testing::RawResponse response = Testing::receiveResponse(client, rest);
    const long grown = Testing::statusKilobytes("VmHWM") - before;
    ASSERT_TRUE(route.listener().waitForFinished(1));
    watch.stop();
    EXPECT_EQ(200, response.status) << response.body;
    ASSERT_EQ(1u, origin.requestCount());
    EXPECT_EQ(kGiB, origin.lastRequest().bodySize);
    EXPECT_EQ(sha, origin.lastRequest().bodySha256);
    EXPECT_LT(grown, 100 * 1000) << "kB";
    std::printf("[ measured ] %s: the process grew by %ld kB\n", r.name, grown);
    // Only a body that a 407 step may send again is kept whole, in one file.
    EXPECT_EQ(r.scheme ? 1u : 0u, watch.most());
    EXPECT_TRUE(watch.allPrivate());
    EXPECT_TRUE(Testing::openFilesIn(spill.dir()).empty());
    EXPECT_TRUE(spill.empty());
  }
}

// Many uploads in flight at once share one memory budget: past it their
// bodies go to their files. Through a parent that reads nothing, each body
// is kept whole (a 407 would need it again), so each would otherwise hold
// its whole memory part.
TEST(UploadMemory, TwoHundredUploadsInFlightShareTheBudget) {
  constexpr int kUploads = 200;
  constexpr uint64_t kSize = 5 * kMB;
  SpillFolder spill;
  std::atomic<bool> release{false};
  Testing::RawPeer parent([&](Poco::Net::StreamSocket&) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  Settings settings = Testing::viaParent("127.0.0.1", parent.port(), ProxyAuthOptions());
  // The parent takes nothing until released: no upload may time out while
  // the others are still on their way, however busy the machine.
  settings.mutable_server()->set_http_session_timeout(3600);
  settings.mutable_server()->set_max_connections(2 * kUploads);
  Testing::EngineFixture engine(settings);
  const long before = Testing::statusKilobytes("VmRSS");
  std::vector<Poco::Net::StreamSocket> clients;
  for (int i = 0; i < kUploads; ++i) clients.push_back(startUpload(engine.port(), "http://origin.invalid/up", kSize));
  // Each client's body is taken whole by the engine: the sending ends.
  std::vector<std::thread> senders;
  std::atomic<int> refused{0};
  for (Poco::Net::StreamSocket& client : clients) {
    senders.emplace_back([&client, &refused] {
      try {
        Testing::sendPattern(client, kSize);
      } catch (const Poco::Exception&) {
        ++refused;
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(refused, 0);
  if (refused > 0 && engine.listener().waitForFinished(1, std::chrono::seconds(1)))
    ADD_FAILURE() << engine.listener().finished().front().communication_dump();
  const long grown = Testing::statusKilobytes("VmRSS") - before;
  EXPECT_LE(RequestBody::memoryInUse(), RequestBody::kMemoryBudget);
  // Without the budget the sanitizer build grew by about 690 MB here, and
  // by about 280 MB with it, the sanitizer's shadow and quarantine included.
  // ThreadSanitizer's shadow is many times the memory itself: no bound.
  if (!kThreadSanitizer) {
    EXPECT_LT(grown, 400 * 1000) << "kB";
  }
  std::printf("[ measured ] %d uploads of %d MB in flight: the process grew by %ld kB\n", kUploads,
              static_cast<int>(kSize / kMB), grown);
  release = true;
  for (Poco::Net::StreamSocket& client : clients) client.close();
  EXPECT_TRUE(Testing::eventually([&] { return RequestBody::memoryInUse() == 0; }));
}

// No folder can take a body (every write fails, as on a full disk): the
// upload fails, and so does the status, with the reason.
TEST(UploadMemory, ABodyNoFolderTakesFailsTheStatus) {
  SpillFolder spill;
  Testing::RawPeer parent([](Poco::Net::StreamSocket& socket) { drain(socket); });
  Testing::EngineFixture engine(Testing::viaParent("127.0.0.1", parent.port(), ProxyAuthOptions()));
  // Files of this process cannot grow past 1 MiB now; the signal for it
  // is ignored, so that writes fail with EFBIG instead.
  const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Poco::Net::StreamSocket client = startUpload(engine.port(), "http://origin.invalid/upload", 8 * kMB);
  try {
    Testing::sendPattern(client, 8 * kMB);
  } catch (const Poco::Exception&) {
    // Refused on the way.
  }
  std::string rest;
  const int status = Testing::receiveResponse(client, rest).status;
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previousHandler);
  EXPECT_EQ(status, 503);
  const Statistics statistics = engine.server().GetStatistics();
  EXPECT_EQ(statistics.serverStatus, ConnectionFailing);
  EXPECT_THAT(statistics.lastExceptionText, HasSubstr("File too large"));
  EXPECT_TRUE(Testing::eventually([&] { return Testing::openFilesIn(spill.dir()).empty(); }));
}

// Through a parent, whose 407 would need the body again, so it is kept.
TEST(UploadMemory, ClientGoneHalfWayLeavesNoFile) {
  SpillFolder spill;
  std::atomic<uint64_t> parentBytes{0};
  Testing::RawPeer parent([&](Poco::Net::StreamSocket& socket) { parentBytes = drain(socket); });
  Testing::EngineFixture engine(Testing::viaParent("127.0.0.1", parent.port(), ProxyAuthOptions()));
  Poco::Net::StreamSocket client = startUpload(engine.port(), "http://origin.invalid/upload", kGiB);
  Testing::sendPattern(client, kGiB / 2);
  EXPECT_TRUE(Testing::eventually([&] { return !Testing::openFilesIn(spill.dir()).empty(); }));
  client.close();
  ASSERT_TRUE(engine.listener().waitForFinished(1));
  EXPECT_TRUE(Testing::eventually([&] { return Testing::openFilesIn(spill.dir()).empty(); }));
  EXPECT_TRUE(spill.empty());
  // The parent had the body as it came, and never the whole of it: its
  // connection was reset, not ended as if the body were complete.
  EXPECT_TRUE(Testing::eventually([&] { return parent.connections() == 1 && parentBytes > 0; }));
  EXPECT_LT(parentBytes.load(), kGiB);
}

// A body longer than the first piece, of a declared length, is framed the
// same whatever has come of it: its head reaches the peer before the client
// sends a byte of it, going direct (through the pipe) and through a parent
// (kept for a 407), and the body follows whole.
TEST(UploadStreaming, ALongDeclaredBodyIsAnnouncedBeforeItsBytesCome) {
  const uint64_t size = 4 * kMB;
  for (const bool viaParent : {false, true}) {
    SCOPED_TRACE(viaParent ? "through a parent" : "direct");
    std::atomic<bool> headCame{false};
    std::atomic<size_t> bodyWithHead{0};
    Testing::RawPeer peer([&](Poco::Net::StreamSocket& socket) {
      std::string rest;
      Testing::receiveHead(socket, rest);
      bodyWithHead = rest.size();
      headCame = true;
      answerWithDigest(socket, receiveBodyDigest(socket, rest, size));
    });
    Testing::EngineFixture engine(viaParent ? Testing::viaParent("127.0.0.1", peer.port(), ProxyAuthOptions())
                                            : Testing::directSettings());
    const std::string url = viaParent ? "http://origin.invalid/up" : "http://" + peer.authority() + "/up";
    Poco::Net::StreamSocket client = startUpload(engine.port(), url, size);
    ASSERT_TRUE(Testing::eventually([&] { return headCame.load(); }));
    EXPECT_EQ(bodyWithHead.load(), 0u);
    Testing::sendPattern(client, size);
    std::string rest;
    const Testing::RawResponse response = Testing::receiveResponse(client, rest);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, Testing::sha256OfPattern(size));
  }
}

// ---------------------------------------------------------------------------
// A body that no leg sends again passes from the client to the origin
// through a pipe, kept nowhere.

// The client breaks off half-way: the origin had the body as it came and
// never the whole of it, and its connection ends.
TEST(UploadPipe, ADirectBodyCutByTheClientNeverReachesTheOriginWhole) {
  const uint64_t size = 64 * kMB;
  auto captured = std::make_shared<Testing::CapturedBytes>();
  Testing::RawPeer origin(Testing::RawPeer::capture(captured));
  Testing::EngineFixture engine;
  Poco::Net::StreamSocket client = startUpload(engine.port(), "http://" + origin.authority() + "/up", size);
  Testing::sendPattern(client, size / 2);
  EXPECT_TRUE(Testing::eventually([&] { return captured->size() > 2 * kMB; }));
  client.close();
  ASSERT_TRUE(engine.listener().waitForFinished(1));
  EXPECT_TRUE(Testing::eventually([&] { return captured->ended(); }));
  const std::string bytes = captured->bytes();
  const size_t bodyStart = bytes.find("\r\n\r\n") + 4;
  ASSERT_GT(bodyStart, 4u);
  EXPECT_THAT(bytes.substr(0, bodyStart), HasSubstr("\r\nContent-Length: 64000000\r\n"));
  EXPECT_LE(bytes.size() - bodyStart, size / 2);
  EXPECT_TRUE(bytes.compare(bodyStart, std::string::npos, Testing::pattern(0, bytes.size() - bodyStart)) == 0);
}

// The origin takes part of the body and resets the connection: the upload
// fails, and the process, which has not ignored SIGPIPE, lives on.
TEST(UploadPipe, AnOriginThatHangsUpMidBodyFailsTheUploadOnly) {
  const uint64_t size = 64 * kMB;
  Testing::RawPeer origin([](Poco::Net::StreamSocket& socket) {
    std::string rest;
    Testing::receiveHead(socket, rest);
    std::vector<char> part(2 * kMB);
    for (size_t got = rest.size(); got < part.size();) {
      const int n = socket.receiveBytes(part.data(), static_cast<int>(part.size() - got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    socket.setLinger(true, 0);
    socket.close();
  });
  Testing::EngineFixture engine;
  // The engine reads the rest of the body before it answers, so the client
  // reads the answer.
  const Testing::ProxyReply reply = Testing::fetchThroughProxy(
      engine.port(), "PUT", "http://" + origin.authority() + "/up", Testing::pattern(0, size));
  EXPECT_EQ(503, reply.status) << reply.body;
  ASSERT_TRUE(engine.listener().waitForFinished(1));
  EXPECT_EQ(1, origin.connections());
}

// The origin answers before it has the body, and reads no more of it, or
// reads it all before it closes, as servers do that refuse a body: the
// sending stops at the answer, however much the origin's socket takes,
// and the client, once it has sent its body, reads the answer.
TEST(UploadPipe, AnAnswerBeforeTheBodyEndsStopsTheSending) {
  const uint64_t size = 64 * kMB;  // far beyond what the socket buffers between them hold
  for (const bool drains : {false, true}) {
    SCOPED_TRACE(drains ? "the origin reads the rest" : "the origin reads no more");
    std::atomic<bool> release{false};
    std::atomic<uint64_t> originBytes{0};
    Testing::RawPeer origin([&](Poco::Net::StreamSocket& socket) {
      std::string rest;
      Testing::receiveHead(socket, rest);
      std::vector<char> part(kMB);
      uint64_t got = rest.size();
      while (got < part.size()) {
        const int n = socket.receiveBytes(part.data(), static_cast<int>(part.size()));
        if (n <= 0) break;
        got += static_cast<uint64_t>(n);
      }
      Testing::sendAll(socket, "HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      if (drains) got += drain(socket);
      originBytes = got;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    struct Release {
      std::atomic<bool>& flag;
      ~Release() { flag = true; }
    } releaseAtEnd{release};
    Testing::EngineFixture engine;
    const Testing::ProxyReply reply = Testing::fetchThroughProxy(
        engine.port(), "PUT", "http://" + origin.authority() + "/up", Testing::pattern(0, size));
    EXPECT_EQ(413, reply.status) << reply.body;
    ASSERT_TRUE(engine.listener().waitForFinished(1));
    EXPECT_THAT(engine.listener().finished()[0].communication_dump(),
                HasSubstr("The answer came before the whole request body was sent."));
    EXPECT_TRUE(Testing::eventually([&] { return originBytes > 0; }));
    EXPECT_LT(originBytes.load(), size);
    EXPECT_EQ(1, origin.connections());
  }
}

// A stop whose grace ends while a body is on its way cuts it: the stop
// returns, the origin's connection ends short of the body and the client's
// ends too.
TEST(UploadPipe, AStopCutsABodyOnItsWay) {
  const uint64_t size = 64 * kMB;
  auto captured = std::make_shared<Testing::CapturedBytes>();
  Testing::RawPeer origin(Testing::RawPeer::capture(captured));
  ServerLimits limits;
  limits.stopGrace = std::chrono::seconds(1);
  Testing::EngineFixture engine(Testing::directSettings(), true, limits);
  Poco::Net::StreamSocket client = startUpload(engine.port(), "http://" + origin.authority() + "/up", size);
  Testing::sendPattern(client, size / 4);
  EXPECT_TRUE(Testing::eventually([&] { return captured->size() > 2 * kMB; }));
  auto stop = std::async(std::launch::async, [&] { engine.server().Stop(); });
  EXPECT_EQ(stop.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(Testing::eventually([&] { return captured->ended(); }));
  EXPECT_LT(captured->size(), size);
  EXPECT_TRUE(client.poll(Poco::Timespan(30, 0), Poco::Net::Socket::SELECT_READ));
  drain(client);
  stop.wait();
}

// More uploads in flight at once than the budget has pipes and memory
// parts for: those past it go on through the store and its file, and every
// body arrives intact.
TEST(UploadPipe, BodiesPastTheMemoryBudgetArriveIntact) {
  constexpr int kUploads = 80;  // 80 x (the first piece + a pipe) is past the budget
  constexpr uint64_t kSize = 3 * kMB;
  SpillFolder spill;
  std::atomic<bool> release{false};
  Testing::RawPeer origin([&](Poco::Net::StreamSocket& socket) {
    socket.setReceiveTimeout(Poco::Timespan(120, 0));
    std::string rest;
    Testing::receiveHead(socket, rest);
    // The bodies stay in the engine until every upload is in flight.
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // It closes after its one answer, and says so: the engine keeps none of
    // its connections, so no upload can meet that close on a kept one.
    answerWithDigest(socket, receiveBodyDigest(socket, rest, kSize), /*close=*/true);
  });
  Settings settings = Testing::directSettings();
  settings.mutable_server()->set_http_session_timeout(3600);
  settings.mutable_server()->set_max_connections(2 * kUploads);
  Testing::EngineFixture engine(settings);
  std::vector<std::thread> clients;
  std::atomic<int> intact{0};
  for (int i = 0; i < kUploads; ++i) {
    clients.emplace_back([&] {
      try {
        Poco::Net::StreamSocket client = startUpload(engine.port(), "http://" + origin.authority() + "/up", kSize);
        Testing::sendPattern(client, kSize);
        std::string rest;
        const Testing::RawResponse response = Testing::receiveResponse(client, rest);
        if (response.status == 200 && response.body == Testing::sha256OfPattern(kSize))
          ++intact;
        else
          ADD_FAILURE() << response.status << " " << response.body;
      } catch (const Poco::Exception& e) {
        ADD_FAILURE() << e.displayText();
      }
    });
  }
  // The budget runs out: no further pipe fits in it. And every upload has
  // its own connection to the origin before any is answered: one that came
  // later would take the kept connection of one answered, which the origin
  // closes after its one answer, and a body sent on as it came cannot be
  // sent again on a new connection when the close meets it.
  // Waited for as long as the sockets wait: on a busy machine with the
  // sanitizers setting 80 uploads up takes well over the usual 20 s.
  const std::chrono::seconds patience(120);
  EXPECT_TRUE(Testing::eventually(
      [&] { return RequestBody::memoryInUse() + BodyPipe::kCapacity > RequestBody::kMemoryBudget; }, patience));
  EXPECT_TRUE(Testing::eventually([&] { return origin.connections() == kUploads; }, patience))
      << origin.connections() << " of " << kUploads << " uploads reached the origin";
  EXPECT_LE(RequestBody::memoryInUse(), RequestBody::kMemoryBudget);
  release = true;
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(kUploads, intact.load());
  // Why an upload failed is in its exchange's dump.
  if (intact < kUploads && engine.listener().waitForFinished(kUploads)) {
    for (const FinishedRequestInfo& finished : engine.listener().finished())
      if (finished.http_status() != 200) ADD_FAILURE() << finished.communication_dump();
  }
  EXPECT_TRUE(Testing::eventually([&] { return RequestBody::memoryInUse() == 0; }));
  EXPECT_TRUE(Testing::eventually([&] { return Testing::openFilesIn(spill.dir()).empty(); }));
}

}  // namespace
}  // namespace Tarnwick
