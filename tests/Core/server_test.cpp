// The engine on real loopback sockets: binding, restarts, statistics and
// bounded stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include "tests/fixtures/Bytes.h"
#include "tests/fixtures/Command.h"
#include "tests/fixtures/EngineFixture.h"
#include "tests/fixtures/OriginServer.h"
#include "tests/fixtures/Ports.h"
#include "tests/fixtures/RawHttp.h"
#include "tests/fixtures/RawPeer.h"
#include "tests/fixtures/ServiceSession.h"

namespace Tarnwick::Testing {
namespace {

// Whatever forwards it, this request fails fast and without DNS: nothing
// listens on port 1. The tests only need an answer from the engine.
const std::string kGet = "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n";

// A listener that holds host:port for the life of the object.
Poco::Net::ServerSocket occupy(const std::string& host, uint16_t port) {
  // Port 0 lets the system choose a free port, which the caller reads back from address().
  Poco::Net::ServerSocket socket;
  // Both flags are off, so neither address reuse nor port reuse is asked for and the port counts
  // as taken for a later bind.
  socket.bind(Poco::Net::SocketAddress(host, port), false, false);
  socket.listen(4);
  // Poco sockets are handles to one shared, counted implementation, so returning by value keeps
  // the same listener open until the last handle goes.
  return socket;
}

// The port is 32 bits wide on purpose, so a test can pass a number that no 16-bit port can hold.
Settings settingsOnPort(uint32_t port) {
  Settings settings = directSettings();
  settings.mutable_server()->set_port(port);
  return settings;
}

// Blocks every PAC evaluation until released, so a request can be held in
// progress.
class BlockingPac final : public ProxyAutoConfigurationDelegate {
 public:
  void executeProxyAutoConfiguration(const std::string&, const std::string&, std::vector<ProxySpec>*, int*) override {
    entered.set_value();
    release.get_future().wait();
  }
  std::promise<void> entered;
  std::promise<void> release;
};

// The second argument false leaves the engine unstarted. The initial record is visible through
// GetStatistics alone, as the listener has been told of no status yet.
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
  EXPECT_EQ(engine.listener().engineLogs(),
            std::vector<std::string>{"Tarnwick starts at port " + std::to_string(s.boundPort)});
  // Both addresses answer.
  EXPECT_GT(statusOf(rawExchange(s.boundPort, kGet, "127.0.0.1")), 0);
  EXPECT_GT(statusOf(rawExchange(s.boundPort, kGet, "::1")), 0);
}

// A real client through the engine gets the engine's answer.
TEST(Server, CurlThroughEngineGetsAnAnswer) {
  // curl prints only the status code here, because the body goes to /dev/null, and prints 000 when
  // it got no HTTP response. That makes its output directly comparable with the status in the
  // engine's finished record.
  EngineFixture engine;
  const std::string command = "curl -s -o /dev/null -w '%{http_code}' --max-time 20 -x http://127.0.0.1:" +
                              std::to_string(engine.port()) + " http://127.0.0.1:1/";
  const std::string status = commandOutput(command);
  EXPECT_NE(status, "000");
  // The record reaches the listener separately from curl's exit, so it is awaited before
  // finished()[0] is read.
  ASSERT_TRUE(engine.listener().waitForFinished(1));
  EXPECT_EQ(std::to_string(engine.listener().finished()[0].http_status()), status);
}

// Start on a running engine acts as a restart. Clearing the listener first drops the events of the
// fixture's own start, leaving just those of the restart. Its log has no "stops" line, unlike that
// of a plain Stop.
TEST(Server, RestartReportsRestartingStoppedThenListening) {
  EngineFixture engine;
  engine.listener().clear();
  engine.server().Start();
  EXPECT_EQ(engine.listener().statuses(), (std::vector<uint32_t>{Restarting, Stopped, NoRequests}));
  const auto logs = engine.listener().engineLogs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], "Tarnwick will now restart.");
  EXPECT_EQ(logs[1], "Tarnwick starts at port " + std::to_string(engine.port()));
}

// One listener is enough for the engine to count as running: the status is NoRequests and
// boundPort is set although IPv4 failed.
TEST(Server, PortTakenOnIPv4OnlyLeavesIPv6Listening) {
  Poco::Net::ServerSocket taken = occupy("127.0.0.1", 0);
  const uint16_t port = taken.address().port();
  EngineFixture engine(settingsOnPort(port));
  const Statistics s = engine.server().GetStatistics();
  EXPECT_EQ(s.ipv4State, AddressInUse);
  // A taken port is told by the state alone, and the error text stays empty.
  EXPECT_EQ(s.ipv4Error, "");
  EXPECT_EQ(s.ipv6State, Listening);
  EXPECT_EQ(s.boundPort, port);
  EXPECT_EQ(s.serverStatus, NoRequests);
  const auto logs = engine.listener().engineLogs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_NE(logs[0].find("in use"), std::string::npos) << logs[0];
  EXPECT_GT(statusOf(rawExchange(port, kGet, "::1")), 0);
}

// IPv4 and IPv6 loopback are separate addresses, so both have to be occupied on the same number
// before nothing can be bound.
TEST(Server, NothingBoundIsBindFailedAndStaysSoOnSamePortSettings) {
  Poco::Net::ServerSocket taken4 = occupy("127.0.0.1", 0);
  const uint16_t port = taken4.address().port();
  Poco::Net::ServerSocket taken6 = occupy("::1", port);
  EngineFixture engine(settingsOnPort(port));
  Statistics s = engine.server().GetStatistics();
  EXPECT_EQ(s.ipv4State, AddressInUse);
  EXPECT_EQ(s.ipv6State, AddressInUse);
  EXPECT_EQ(s.serverStatus, BindFailed);
  EXPECT_EQ(engine.listener().statuses(), std::vector<uint32_t>{BindFailed});
  Settings same = settingsOnPort(port);
  // Only the connection limit differs and the port is unchanged, so these settings cause no
  // restart: the status list still holds the single BindFailed from the start.
  same.mutable_server()->set_max_connections(7);
  engine.server().SetSettings(same);
  EXPECT_EQ(engine.server().GetStatistics().serverStatus, BindFailed);
  EXPECT_EQ(engine.listener().statuses(), std::vector<uint32_t>{BindFailed});
}

TEST(Server, PortOutsideRangeIsRefusedWithAClearError) {
  EngineFixture engine(settingsOnPort(65536 + 8079));
  const Statistics s = engine.server().GetStatistics();
  EXPECT_EQ(s.ipv4State, ListenFailed);
  EXPECT_EQ(s.ipv6State, ListenFailed);
  EXPECT_NE(s.ipv4Error.find("73615"), std::string::npos) << s.ipv4Error;
  EXPECT_EQ(s.serverStatus, BindFailed);
  for (const std::string& line : engine.listener().engineLogs())
    EXPECT_EQ(line.find("starts at port"), std::string::npos);
}

// A changed port makes SetSettings restart the engine by itself, with the same three statuses as
// an explicit Start.
TEST(Server, SetSettingsWithAnotherPortRestartsOnIt) {
  EngineFixture engine;
  uint16_t newPort;
  {
    // The probe only finds a port number; it closes at the end of this block, before the engine is
    // told to bind that port.
    Poco::Net::ServerSocket probe = occupy("127.0.0.1", 0);
    newPort = probe.address().port();
  }
  engine.listener().clear();
  engine.server().SetSettings(settingsOnPort(newPort));
  EXPECT_EQ(engine.listener().statuses(), (std::vector<uint32_t>{Restarting, Stopped, NoRequests}));
  EXPECT_EQ(engine.port(), newPort);
}

// Browsers always hold tunnels: a new port is served at once, and an open
// tunnel on the old one goes on until it ends.
TEST(Server, APortChangeServesTheNewPortAtOnceAndDrainsTheOld) {
  EngineFixture engine;
  const uint16_t oldPort = engine.port();
  RawPeer echo(RawPeer::echo);
  Poco::Net::StreamSocket tunnel = connectLocal(oldPort);
  tunnel.setReceiveTimeout(Poco::Timespan(20, 0));
  sendAll(tunnel, "CONNECT " + echo.authority() + " HTTP/1.1\r\nHost: " + echo.authority() + "\r\n\r\n");
  std::string rest;
  ASSERT_EQ(receiveResponse(tunnel, rest, true).status, 200);

  const uint16_t newPort = freeLoopbackPort();
  const auto started = std::chrono::steady_clock::now();
  engine.server().SetSettings(settingsOnPort(newPort));
  OriginServer origin;
  EXPECT_EQ(fetchThroughProxy(newPort, "GET", origin.url("/")).status, 200);
  std::printf(
      "[ measured ] the new port answered %lld ms after the change\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()));
  EXPECT_EQ(engine.port(), newPort);
  EXPECT_TRUE(eventually([&] { return !acceptsConnections(oldPort); }));
  // The tunnel was not cut for the change.
  sendAll(tunnel, "still there");
  char buffer[11];
  size_t got = 0;
  while (got < sizeof buffer) {
    const int n = tunnel.receiveBytes(buffer + got, static_cast<int>(sizeof buffer - got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(std::string(buffer, got), "still there");
  tunnel.close();
}

// A connection kept alive between requests ends at once when the engine
// stops or moves to another port, not when its keep-alive timeout (10 s)
// runs out.
TEST(Server, IdleKeptAliveConnectionsEndAtOnceOnStopAndPortChange) {
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stop" : "port change");
    EngineFixture engine;
    OriginServer origin;
    Poco::Net::StreamSocket client = connectLocal(engine.port());
    sendAll(client, "GET " + origin.url("/") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string rest;
    ASSERT_EQ(receiveResponse(client, rest).status, 200);
    if (stop)
      engine.server().Stop();
    else
      engine.server().SetSettings(settingsOnPort(freeLoopbackPort()));
    client.setReceiveTimeout(Poco::Timespan(5, 0));
    char byte = 0;
    int received = -1;
    try {
      received = client.receiveBytes(&byte, 1);
    } catch (const Poco::TimeoutException&) {
      received = -1;  // still open
    } catch (const Poco::Exception&) {
      received = 0;  // a reset ends it too
    }
    EXPECT_EQ(received, 0);
  }
}

TEST(Server, StopTearsDownAndReportsStopped) {
  EngineFixture engine;
  // Kept beforehand, because boundPort goes back to 0 once the engine stops and the old port is
  // still needed to show that connecting to it fails.
  const uint16_t port = engine.port();
  engine.listener().clear();
  engine.server().Stop();
  const Statistics s = engine.server().GetStatistics();
  EXPECT_EQ(s.serverStatus, Stopped);
  EXPECT_EQ(s.boundPort, 0);
  EXPECT_EQ(s.ipv4State, NotListening);
  EXPECT_EQ(s.currentConnections, 0u);
  EXPECT_EQ(engine.listener().engineLogs(), std::vector<std::string>{"Tarnwick stops."});
  EXPECT_EQ(engine.listener().statuses(), std::vector<uint32_t>{Stopped});
  EXPECT_THROW(rawExchange(port, kGet), Poco::Net::NetException);
  // And it starts again, with new worker threads.
  engine.server().Start();
  EXPECT_EQ(engine.server().GetStatistics().serverStatus, NoRequests);
  EXPECT_GT(statusOf(rawExchange(engine.port(), kGet)), 0);
}

TEST(Server, OpenConnectionsShowInStatistics) {
  EngineFixture engine;
  Poco::Net::StreamSocket idle(Poco::Net::SocketAddress("127.0.0.1", engine.port()));
  bool seen = false;
  // The system can complete a connection before the engine has accepted it, so the count is
  // polled, for about 5 seconds at most (500 times 10 ms).
  for (int i = 0; i < 500 && !seen; ++i) {
    seen = engine.server().GetStatistics().currentConnections == 1;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen);
  EXPECT_GE(engine.server().GetStatistics().totalConnections, 1u);
  // A connection that sends nothing counts as a connection but not as a request.
  EXPECT_EQ(engine.server().GetStatistics().requestCount, 0u);
}

// A request held in progress (here: waiting for the host's PAC answer) must
// not hold Stop past its grace; its client connection is cut, and the log
// says so.
TEST(Server, StopWhileARequestIsBlockedReturns) {
  Settings settings = directSettings();
  settings.mutable_forwarding_rules(0)->mutable_proxy_config()->set_try_pac_url(true);
  settings.mutable_forwarding_rules(0)->mutable_proxy_config()->set_pac_url("http://pac.invalid/p.pac");
  ServerLimits limits;
  limits.stopGrace = std::chrono::seconds(1);
  EngineFixture engine(settings, false, limits);
  auto pac = std::make_shared<BlockingPac>();
  engine.server().setProxyAutoConfigurationDelegate(pac);
  engine.server().Start();
  // Not a local target, so the PAC delegate is asked.
  auto client = std::async(std::launch::async, [port = engine.port()] {
    return rawExchange(port, "GET http://blocked.invalid/ HTTP/1.1\r\n\r\n");
  });
  ASSERT_EQ(pac->entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto stop = std::async(std::launch::async, [&] { engine.server().Stop(); });
  EXPECT_EQ(stop.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(client.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  pac->release.set_value();
  stop.wait();
  EXPECT_EQ(engine.server().GetStatistics().serverStatus, Stopped);
  EXPECT_THAT(engine.listener().engineLogs(),
              testing::Contains("Requests still in progress after 1 s are cut (connections: 1)."));
}

// A stop waits for the transfers in progress, within its grace: a download
// and an upload that are under way when it comes both complete, while new
// connections are refused at once.
TEST(Server, StopLetsTransfersInProgressComplete) {
  constexpr size_t kPiece = 64 * 1024;
  constexpr int kPieces = 40;  // 2.5 MiB, sent over about 1.2 s
  const std::string piece(kPiece, 'x');
  RawPeer slowOrigin([&](Poco::Net::StreamSocket& socket) {
    std::string after;
    receiveHead(socket, after);
    sendAll(socket, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kPiece * kPieces) + "\r\n\r\n");
    for (int i = 0; i < kPieces; ++i) {
      sendAll(socket, piece);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  });
  OriginServer origin;
  ServerLimits limits;
  limits.stopGrace = std::chrono::seconds(20);
  EngineFixture engine(directSettings(), true, limits);
  const uint16_t port = engine.port();

  Poco::Net::StreamSocket download = connectLocal(port);
  sendAll(download, "GET http://127.0.0.1:" + std::to_string(slowOrigin.port()) + "/ HTTP/1.1\r\nHost: x\r\n\r\n");
  Poco::Net::StreamSocket upload = connectLocal(port);
  sendAll(upload, "POST " + origin.url("/") + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                      std::to_string(kPiece * kPieces) + "\r\n\r\n" + piece);
  // The download is under way.
  ASSERT_TRUE(download.poll(Poco::Timespan(10, 0), Poco::Net::Socket::SELECT_READ));

  auto stop = std::async(std::launch::async, [&] { engine.server().Stop(); });
  EXPECT_TRUE(eventually([&] {
    try {
      connectLocal(port);
      return false;
    } catch (const Poco::Net::ConnectionRefusedException&) {
      return true;
    }
  }));
  for (int i = 1; i < kPieces; ++i) {
    sendAll(upload, piece);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  std::string rest;
  const RawResponse uploaded = receiveResponse(upload, rest);
  EXPECT_EQ(uploaded.status, 200);
  EXPECT_THAT(uploaded.body, testing::HasSubstr("body-size: " + std::to_string(kPiece * kPieces) + "\n"));
  rest.clear();
  const RawResponse downloaded = receiveResponse(download, rest);
  EXPECT_EQ(downloaded.status, 200);
  EXPECT_EQ(downloaded.body.size(), kPiece * kPieces);
  EXPECT_EQ(stop.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_THAT(engine.listener().engineLogs(), testing::Not(testing::Contains(testing::HasSubstr("are cut"))));
}

// More simultaneous connections than worker threads: each is answered at
// once (served, or 503 when no slot is free), none waits in a queue.
TEST(Server, BurstBeyondMaxConnectionsIsAnsweredAtOnce) {
  Settings settings = directSettings();
  settings.mutable_server()->set_max_connections(2);
  EngineFixture engine(settings);
  constexpr int kClients = 150;
  std::vector<Poco::Net::StreamSocket> sockets;
  for (int i = 0; i < kClients; ++i) {
    sockets.emplace_back(Poco::Net::SocketAddress("127.0.0.1", engine.port()));
    sockets.back().sendBytes(kGet.data(), static_cast<int>(kGet.size()));
  }
  int answered = 0;
  for (auto& socket : sockets) {
    socket.setReceiveTimeout(Poco::Timespan(30, 0));
    char buffer[64] = {};
    try {
      if (socket.receiveBytes(buffer, sizeof(buffer) - 1) > 0 && statusOf(buffer) > 0) ++answered;
    } catch (const Poco::Exception&) {
    }
  }
  EXPECT_EQ(answered, kClients);
}

// A limit of 0 taken literally would leave nobody to serve requests, so an answered request shows
// that at least one is served.
TEST(Server, MaxConnectionsZeroIsClampedToOne) {
  Settings settings = directSettings();
  settings.mutable_server()->set_max_connections(0);
  EngineFixture engine(settings);
  EXPECT_EQ(engine.server().GetStatistics().serverStatus, NoRequests);
  EXPECT_GT(statusOf(rawExchange(engine.port(), kGet)), 0);
}

// The self-test reaches the port the engine bound (here chosen by the
// system), is counted, but never numbered or delivered.
TEST(Server, SelfTestIsCountedButNotDelivered) {
  Settings settings = directSettings();
  settings.mutable_server()->set_test_connectivity_on_start(true);
  EngineFixture engine(settings);
  bool counted = false;
  // The self-test runs alongside the start, so its count is awaited for up to about 20 seconds
  // (2000 times 10 ms).
  for (int i = 0; i < 2000 && !counted; ++i) {
    counted = engine.server().GetStatistics().requestCount >= 1;
    if (!counted) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(counted);
  // A normal request afterwards is the first one numbered.
  EXPECT_GT(statusOf(rawExchange(engine.port(), kGet)), 0);
  ASSERT_TRUE(engine.listener().waitForFinished(1));
  const auto finished = engine.listener().finished();
  ASSERT_EQ(finished.size(), 1u);
  // Serial number 1 although requestCount had already reached 1: the two counters are separate,
  // and the self-test moves only the request count.
  EXPECT_EQ(finished[0].serial_number(), 1u);
  EXPECT_EQ(finished[0].uri(), "http://127.0.0.1:1/");
}

// The probe that a later reload with the switch on sends marks the moment by
// which one sent by the start or the reload before would have come too.
TEST(Server, WithoutTheSwitchNoSelfTestIsSent) {
  // Neither the start nor the first reload has the switch on. The marker reload adds one request,
  // so an unwanted self-test from either earlier step would raise the count to 2 or more.
  EngineFixture engine;
  engine.server().SetSettings(directSettings());
  Settings marker = directSettings();
  marker.mutable_server()->set_test_connectivity_on_start(true);
  engine.server().SetSettings(marker);
  ASSERT_TRUE(eventually([&] { return engine.server().GetStatistics().requestCount >= 1; }));
  EXPECT_EQ(engine.server().GetStatistics().requestCount, 1u);
}

// A second engine on the port of a running one must see the port as taken,
// never share it.
TEST(Server, SecondEngineOnTheSamePortFindsItInUse) {
  // The first engine picks its port from the system and stays alive to the end of the test, so the
  // second meets a port held on both families and binds nothing.
  EngineFixture first;
  EngineFixture second(settingsOnPort(first.port()));
  const Statistics s = second.server().GetStatistics();
  EXPECT_EQ(s.ipv4State, AddressInUse);
  EXPECT_EQ(s.ipv6State, AddressInUse);
  EXPECT_EQ(s.serverStatus, BindFailed);
}

}  // namespace
}  // namespace Tarnwick::Testing
