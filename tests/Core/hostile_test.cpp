// Hostile peers against the engine: clients that hold a connection without
// finishing a request (and upstream peers that misbehave, as rows of the same
// table). Each exchange must be answered (or closed) within the engine's
// bounds; none may hold its worker for the read timeout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/NumberFormatter.h>
#include <Poco/String.h>

#include "tests/fixtures/Bytes.h"
#include "tests/fixtures/EngineFixture.h"
#include "tests/fixtures/OriginServer.h"
#include "tests/fixtures/RawHttp.h"
#include "tests/fixtures/RawPeer.h"
#include "tests/fixtures/ServiceSession.h"

namespace Tarnwick::Testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

// Short bounds, so that a peer that the engine fails to bound stands out
// against the library's 60 s read timeout.
ServerLimits shortLimits() {
  ServerLimits limits;
  limits.headDeadline = seconds(1);
  limits.keepAliveTimeout = seconds(1);
  limits.bodyRateGrace = seconds(1);
  return limits;
}

// Sends `bytes`, then keeps sending `trickle` (when not empty) every 100 ms
// until `stop` or the connection fails.
void sendAndTrickle(Poco::Net::StreamSocket& socket, const std::string& bytes, const std::string& trickle,
                    const std::atomic<bool>& stop) {
  try {
    if (!bytes.empty()) socket.sendBytes(bytes.data(), static_cast<int>(bytes.size()));
    while (!trickle.empty() && !stop) {
      std::this_thread::sleep_for(milliseconds(100));
      socket.sendBytes(trickle.data(), static_cast<int>(trickle.size()));
    }
  } catch (const Poco::Exception&) {
    // Closed by the engine: what the row waits for.
  }
}

// What a row talks to: an origin, and whatever peers the row starts itself
// (a raw parent or origin), kept until the row ends.
struct Peers {
  OriginServer origin;
  std::vector<std::shared_ptr<void>> kept;
};

struct HostilePeer {
  const char* name = "";
  // The engine's settings; directSettings() when not given.
  std::function<Settings(Peers&)> settings = {};
  // What the client sends at once, and then a piece every 100 ms.
  std::function<std::string(Peers&)> bytes = {};
  std::string trickle = {};
  // The status of the engine's last answer, 0 when it closes without one.
  int status = 0;
  // The record the engine keeps: its status (0: no record) and result type.
  unsigned recorded = 0;
  RequestLogLevel::Enum recordedType = RequestLogLevel::MISUSE;
};

void PrintTo(const HostilePeer& row, std::ostream* out) { *out << row.name; }

std::string get(Peers& peers) { return "GET " + peers.origin.url("/") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

class HostilePeers : public testing::TestWithParam<HostilePeer> {};

TEST_P(HostilePeers, AreAnsweredOrClosedWithinTheEngineBounds) {
  const HostilePeer& row = GetParam();
  Peers peers;
  EngineFixture engine(row.settings ? row.settings(peers) : directSettings(), true, shortLimits());
  Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", engine.port()));
  std::atomic<bool> stop{false};
  const auto started = std::chrono::steady_clock::now();
  std::thread sender([&] { sendAndTrickle(socket, row.bytes(peers), row.trickle, stop); });
  // Everything the engine sends until it closes.
  std::string received;
  socket.setReceiveTimeout(Poco::Timespan(20, 0));
  try {
    char buffer[4096];
    for (int n; (n = socket.receiveBytes(buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<size_t>(n));
  } catch (const Poco::Exception&) {
  }
  const auto open = std::chrono::steady_clock::now() - started;
  stop = true;
  sender.join();

  EXPECT_LT(open, seconds(8)) << received;
  const size_t last = received.rfind("HTTP/1.1 ");
  const std::string answer = last == std::string::npos ? "" : received.substr(last);
  EXPECT_EQ(statusOf(answer), row.status) << received;
  if (row.status >= 400) {
    EXPECT_THAT(Poco::toLower(answer), testing::HasSubstr("connection: close"));
  }
  if (row.recorded != 0) {
    ASSERT_TRUE(engine.listener().waitForFinished(1));
    const FinishedRequestInfo info = engine.listener().finished().back();
    EXPECT_EQ(info.result_type(), row.recordedType);
    EXPECT_EQ(info.http_status(), row.recorded);
  }
  // The connection's slot is free again.
  EXPECT_TRUE(eventually([&] { return engine.server().GetStatistics().currentConnections == 0; }));
}

std::string headStart(Peers& peers) { return "GET " + peers.origin.url("/") + " HTTP/1.1\r\n"; }

std::string uploadStart(Peers& peers, const std::string& framing) {
  return "PUT " + peers.origin.url("/") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + framing + "\r\n\r\n";
}

// Rows of hostile clients; rows of hostile upstream peers join this table.
INSTANTIATE_TEST_SUITE_P(
    Engine, HostilePeers,
    testing::Values(
        HostilePeer{.name = "HeadTrickledAByteAtATime",
                    .bytes = [](Peers& peers) { return headStart(peers) + "X-Pad: "; },
                    .trickle = "a",
                    .status = 408,
                    .recorded = 408},
        HostilePeer{.name = "HeadBegunAndLeftUnfinished", .bytes = headStart, .status = 408, .recorded = 408},
        HostilePeer{.name = "ConnectionThatNeverSends", .bytes = [](Peers&) { return std::string(); }},
        HostilePeer{.name = "IdleAfterAKeepAliveRequest", .bytes = get, .status = 200},
        // A body trickled a byte at a time falls behind the pace
        // however each byte renews the read timeout.
        HostilePeer{.name = "BodyTrickledWithALength",
                    .bytes = [](Peers& peers) { return uploadStart(peers, "Content-Length: 100000"); },
                    .trickle = "a",
                    .status = 503,
                    .recorded = 503,
                    .recordedType = RequestLogLevel::COMMUNICATION_FAILURE},
        HostilePeer{
            .name = "ChunkedBodyTrickled",
            .bytes = [](Peers& peers) { return uploadStart(peers, "Transfer-Encoding: chunked") + "100000\r\n"; },
            .trickle = "a",
            .status = 503,
            .recorded = 503,
            .recordedType = RequestLogLevel::COMMUNICATION_FAILURE}),
    [](const testing::TestParamInfo<HostilePeer>& info) { return std::string(info.param.name); });

// Uploads that the client abandons: whatever the route, the framing and the
// way the client goes, the peer that gets the body sees its connection end
// without the body's end (no last chunk, fewer bytes than declared), so no
// server can take a cut upload for a finished one.
enum class Route { Direct, Parent, ParentAfter407 };
enum class Ending { Killed, Closed, Stalled };

struct AbandonedUpload {
  const char* name = "";
  Route route = Route::Direct;
  bool chunked = true;
  Ending ending = Ending::Killed;
};

void PrintTo(const AbandonedUpload& row, std::ostream* out) { *out << row.name; }

class AbandonedUploads : public testing::TestWithParam<AbandonedUpload> {};

constexpr size_t kUploadPiece = 64 * 1024;
constexpr size_t kDeclaredUpload = 64 * kUploadPiece;

TEST_P(AbandonedUploads, NeverReachThePeerAsComplete) {
  const AbandonedUpload& row = GetParam();
  auto captured = std::make_shared<CapturedBytes>();
  // A parent that asks for credentials first answers the first connection's
  // head with a 407; the body then goes to the next connection.
  std::atomic<int> accepted{0};
  RawPeer peer([&](Poco::Net::StreamSocket& socket) {
    if (row.route == Route::ParentAfter407 && accepted++ == 0) {
      std::string rest;
      receiveHead(socket, rest);
      sendAll(socket,
              "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n"
              "Content-Length: 0\r\n\r\n");
      RawPeer::capture(std::make_shared<CapturedBytes>())(socket);
      return;
    }
    RawPeer::capture(captured)(socket);
  });
  ProxyAuthOptions auth;
  auth.set_username("alice");
  auth.set_password("secret");
  auth.set_enable_basic(true);
  const Settings settings = row.route == Route::Direct ? directSettings() : viaParent("127.0.0.1", peer.port(), auth);
  EngineFixture engine(settings, true, shortLimits());

  Poco::Net::StreamSocket client = connectLocal(engine.port());
  sendAll(client, "PUT http://" + peer.authority() + "/upload HTTP/1.1\r\nHost: " + peer.authority() + "\r\n" +
                      (row.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                                   : "Content-Length: " + std::to_string(kDeclaredUpload) + "\r\n") +
                      "\r\n");
  // More than the engine reads before it starts sending, so that the body
  // is on its way to the peer when the client goes.
  const std::string piece(kUploadPiece, 'u');
  for (size_t sent = 0; sent < kDeclaredUpload / 2; sent += kUploadPiece)
    sendAll(client, row.chunked ? Poco::NumberFormatter::formatHex(kUploadPiece) + "\r\n" + piece + "\r\n" : piece);
  ASSERT_TRUE(eventually([&] { return captured->size() > kUploadPiece; })) << captured->size();
  switch (row.ending) {
    case Ending::Killed:
      client.setLinger(true, 0);
      client.close();
      break;
    case Ending::Closed: client.close(); break;
    case Ending::Stalled: break;  // silent, the connection open
  }
  ASSERT_TRUE(eventually([&] { return captured->ended(); }));
  const std::string bytes = captured->bytes();
  const size_t bodyStart = bytes.find("\r\n\r\n");
  ASSERT_NE(bodyStart, std::string::npos) << bytes.substr(0, 200);
  if (row.chunked)
    EXPECT_THAT(bytes, Not(HasSubstr("\r\n0\r\n\r\n")));  // the last chunk, after a head or a chunk
  else
    EXPECT_LT(bytes.size() - bodyStart - 4, kDeclaredUpload);
  if (row.ending == Ending::Stalled) {
    // The client still gets its verdict.
    std::string rest;
    EXPECT_EQ(receiveResponse(client, rest).status, 503);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Engine, AbandonedUploads,
    testing::Values(AbandonedUpload{"DirectChunkedKilled", Route::Direct, true, Ending::Killed},
                    AbandonedUpload{"DirectChunkedClosed", Route::Direct, true, Ending::Closed},
                    AbandonedUpload{"DirectChunkedStalled", Route::Direct, true, Ending::Stalled},
                    AbandonedUpload{"DirectLengthKilled", Route::Direct, false, Ending::Killed},
                    AbandonedUpload{"DirectLengthStalled", Route::Direct, false, Ending::Stalled},
                    AbandonedUpload{"ParentChunkedKilled", Route::Parent, true, Ending::Killed},
                    AbandonedUpload{"ParentChunkedClosed", Route::Parent, true, Ending::Closed},
                    AbandonedUpload{"ParentChunkedStalled", Route::Parent, true, Ending::Stalled},
                    AbandonedUpload{"ParentLengthClosed", Route::Parent, false, Ending::Closed},
                    AbandonedUpload{"After407ChunkedKilled", Route::ParentAfter407, true, Ending::Killed},
                    AbandonedUpload{"After407ChunkedClosed", Route::ParentAfter407, true, Ending::Closed},
                    AbandonedUpload{"After407ChunkedStalled", Route::ParentAfter407, true, Ending::Stalled}),
    [](const testing::TestParamInfo<AbandonedUpload>& info) { return std::string(info.param.name); });

// A client that stops reading its answer: the answer ends within the
// session timeout, its connection and the upstream with it.
TEST(HostileClients, OneThatStopsReadingIsLetGo) {
  OriginServer origin;
  Settings settings = directSettings();
  settings.mutable_server()->set_http_session_timeout(1);
  EngineFixture engine(settings);
  Poco::Net::StreamSocket client = connectLocal(engine.port());
  sendAll(client, "GET " + origin.url("/?size=100000000") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(engine.listener().waitForFinished(1));
  const FinishedRequestInfo info = engine.listener().finished().back();
  EXPECT_EQ(info.result_type(), RequestLogLevel::COMMUNICATION_FAILURE) << info.communication_dump();
  EXPECT_TRUE(eventually([&] { return engine.server().GetStatistics().currentConnections == 0; }));
}

// Opens `count` connections to 127.0.0.1:port in a child process that
// sends nothing on them; the child ends when the parent closes the write end
// of the `release` pipe.
pid_t openIdleConnections(uint16_t port, int count, int ready, const int release[2]) {
  const pid_t child = fork();
  if (child != 0) return child;
  // Only system calls from here on: the parent's threads are not here.
  close(release[1]);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) _exit(1);
  }
  const char done = 1;
  if (write(ready, &done, 1) != 1) _exit(1);
  char ignored;
  while (read(release[0], &ignored, 1) > 0) {
  }
  _exit(0);
}

// With a low open-file limit, hundreds of connections that send nothing
// must not make a well-behaved client wait: the oldest idle ones are closed
// to make room.
TEST(ConnectionSlots, NewClientIsServedWhileHundredsOfIdleConnectionsAreOpen) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  {
    OriginServer origin;
    Settings settings = directSettings();
    settings.mutable_server()->set_max_connections(5000);
    // Idle connections that never time out while the test runs: the client
    // is served only because they give way, however slow the machine.
    ServerLimits limits;
    limits.keepAliveTimeout = std::chrono::hours(1);
    EngineFixture engine(settings, true, limits);
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = openIdleConnections(engine.port(), 900, ready[1], release);
    close(ready[1]);
    close(release[0]);
    char done = 0;
    ASSERT_EQ(read(ready[0], &done, 1), 1);
    close(ready[0]);

    EXPECT_EQ(fetchThroughProxy(engine.port(), "GET", origin.url("/?size=10")).status, 200);
    EXPECT_LE(engine.server().GetStatistics().currentConnections, ConnectionTable::descriptorBudget(low.rlim_cur) + 1);

    close(release[1]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  setrlimit(RLIMIT_NOFILE, &saved);
}

// A connection kept alive after its request is idle: with every slot
// taken, the one idle longest gives way to a newcomer.
TEST(ConnectionSlots, TheLongestIdleKeptAliveConnectionGivesWay) {
  Settings settings = directSettings();
  settings.mutable_server()->set_max_connections(2);
  ServerLimits limits;
  limits.keepAliveTimeout = std::chrono::hours(1);
  EngineFixture engine(settings, true, limits);
  OriginServer origin;
  const std::string request = "GET " + origin.url("/?size=1") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<Poco::Net::StreamSocket> kept;
  for (int i = 0; i < 2; ++i) {
    kept.push_back(connectLocal(engine.port()));
    kept.back().setReceiveTimeout(Poco::Timespan(20, 0));
    sendAll(kept.back(), request);
    std::string rest;
    ASSERT_EQ(receiveResponse(kept.back(), rest).status, 200);
  }
  EXPECT_EQ(fetchThroughProxy(engine.port(), "GET", origin.url("/")).status, 200);
  char byte;
  EXPECT_LE(kept[0].receiveBytes(&byte, 1), 0) << "the first, idle longest, is closed";
  sendAll(kept[1], request);
  std::string rest;
  EXPECT_EQ(receiveResponse(kept[1], rest).status, 200);
}

// Quiet tunnels count as idle connections: the longest quiet is closed for
// a newcomer, and one with bytes on their way is never taken.
TEST(ConnectionSlots, QuietTunnelsGiveTheirSlotsOldestFirst) {
  Settings settings = directSettings();
  settings.mutable_server()->set_max_connections(2);
  ServerLimits limits;
  limits.tunnelQuiet = milliseconds(0);
  EngineFixture engine(settings, true, limits);
  RawPeer echo(RawPeer::echo);
  std::vector<Poco::Net::StreamSocket> tunnels;
  for (int i = 0; i < 2; ++i) {
    tunnels.push_back(connectLocal(engine.port()));
    sendAll(tunnels.back(), "CONNECT " + echo.authority() + " HTTP/1.1\r\nHost: " + echo.authority() + "\r\n\r\n");
    std::string rest;
    ASSERT_EQ(receiveResponse(tunnels.back(), rest, true).status, 200);
  }
  // The second tunnel moves a byte: the first is the longest quiet.
  sendAll(tunnels[1], "x");
  char echoed = 0;
  tunnels[1].setReceiveTimeout(Poco::Timespan(20, 0));
  ASSERT_EQ(tunnels[1].receiveBytes(&echoed, 1), 1);
  OriginServer origin;
  EXPECT_EQ(fetchThroughProxy(engine.port(), "GET", origin.url("/")).status, 200);
  // The first tunnel was closed for it, the second still echoes.
  tunnels[0].setReceiveTimeout(Poco::Timespan(20, 0));
  char byte;
  EXPECT_LE(tunnels[0].receiveBytes(&byte, 1), 0);
  sendAll(tunnels[1], "y");
  EXPECT_EQ(tunnels[1].receiveBytes(&byte, 1), 1);
  EXPECT_EQ(byte, 'y');
}

// When every slot holds a request in progress, a new connection is told so
// at once instead of waiting in a queue.
TEST(ConnectionSlots, ConnectionBeyondBusySlotsGets503AtOnce) {
  Settings settings = directSettings();
  settings.mutable_server()->set_max_connections(2);
  EngineFixture engine(settings);
  RawPeer echo(RawPeer::echo);
  std::vector<Poco::Net::StreamSocket> tunnels;
  for (int i = 0; i < 2; ++i) {
    tunnels.push_back(connectLocal(engine.port()));
    const std::string connect = "CONNECT " + echo.authority() + " HTTP/1.1\r\nHost: " + echo.authority() + "\r\n\r\n";
    tunnels.back().sendBytes(connect.data(), static_cast<int>(connect.size()));
    std::string rest;
    ASSERT_EQ(receiveResponse(tunnels.back(), rest, true).status, 200);
  }
  const auto started = std::chrono::steady_clock::now();
  Poco::Net::StreamSocket refused = connectLocal(engine.port());
  std::string rest;
  EXPECT_EQ(receiveResponse(refused, rest).status, 503);
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(2));
  // Once a tunnel ends, its slot serves again.
  tunnels.front().close();
  OriginServer origin;
  EXPECT_TRUE(eventually([&] { return fetchThroughProxy(engine.port(), "GET", origin.url("/")).status == 200; }));
}

}  // namespace
}  // namespace Tarnwick::Testing
