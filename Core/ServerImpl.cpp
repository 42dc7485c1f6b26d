#include "Core/ServerImpl.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include "Core/AbortRegistry.h"
#include "Core/ClientSocket.h"
#include "Core/ConnectivityProbe.h"
#include "Core/RequestHandlerBase.h"
#include "Core/RequestHandlerFactory.h"

namespace Tarnwick {

namespace {

constexpr int kPoolCapacity = 999999;
constexpr int kPoolIdleSeconds = 60;
// As many connections as the system lets wait for accept: the kernel caps
// the value at net.core.somaxconn. With a small backlog a burst of connects
// overflows it and the dropped SYNs wait a full second for their retransmit.
constexpr int kListenBacklog = INT_MAX;
// Connections beyond the worker threads wait in the server's queue; beyond
// threads plus queue the server would refuse them.
constexpr int kMinQueuedConnections = 1024;
// How long requests in progress may finish on their own before a stop cuts them.
constexpr auto kStopGrace = std::chrono::seconds(2);
// How long a stop waits for cut requests to leave their worker threads.
constexpr auto kWorkerDrain = std::chrono::seconds(2);

// Polls `done` until it holds or `limit` has passed; returns its last value.
bool waitUntil(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

Poco::Net::HTTPServerParams::Ptr makeServerParams(const Settings& settings) {
  Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
  // Poco refuses a thread limit below 1; the pool holds at most kPoolCapacity.
  const int maxThreads =
      static_cast<int>(std::clamp<uint32_t>(settings.server().max_connections(), 1, kPoolCapacity));
  params->setMaxThreads(maxThreads);
  params->setMaxQueued(std::max(kMinQueuedConnections, maxThreads));
  params->setKeepAlive(true);
  params->setServerName("Tarnwick");
  return params;
}

int& listenerState(Statistics& statistics, bool ipv6) { return ipv6 ? statistics.ipv6State : statistics.ipv4State; }
std::string& listenerError(Statistics& statistics, bool ipv6) {
  return ipv6 ? statistics.ipv6Error : statistics.ipv4Error;
}

}  // namespace

Server* CreateServer() { return new ServerImpl; }

ServerImpl::ServerImpl()
    : _threadPool(std::make_unique<Poco::ThreadPool>(1, kPoolCapacity, kPoolIdleSeconds)),
      _context(std::make_shared<ServerContext>()) {}

ServerImpl::~ServerImpl() {
  shutDownServers();
  _context.reset();
  _ipv6Server.reset();
  _ipv4Server.reset();
  // A worker still busy (for example waiting for the host's PAC answer on
  // this very thread) would make the pool's destructor wait for it; leave
  // such threads to end on their own instead.
  if (!waitUntil(kWorkerDrain, [this] { return _threadPool->used() == 0; })) (void)_threadPool.release();
}

void ServerImpl::shutDownServers() {
  if (!_ipv4Server && !_ipv6Server) return;
  for (auto* server : {_ipv4Server.get(), _ipv6Server.get()})
    if (server) server->stop();
  waitUntil(kStopGrace, [this] { return _context->liveHandlers() == 0; });
  for (auto* server : {_ipv4Server.get(), _ipv6Server.get()})
    if (server) server->stopAll(true);
  // Sockets that handlers took over (tunnels) or opened (parents, origins).
  _context->abortRegistry().abortAll();
}

void ServerImpl::removeServer(Family family) {
  const bool ipv6 = family == Family::IPv6;
  std::unique_ptr<HttpListener>& server = ipv6 ? _ipv6Server : _ipv4Server;
  if (!server) return;
  server.reset();
  if (!_ipv4Server && !_ipv6Server) _context->setListeningPort(0);
  _context->updateStatistics([ipv6](Statistics& statistics) {
    listenerState(statistics, ipv6) = NotListening;
    listenerError(statistics, ipv6).clear();
  });
}

void ServerImpl::startListener(Family family, const Poco::Net::HTTPServerParams::Ptr& params, uint32_t* port,
                               const std::shared_ptr<EventListener>& listener) {
  const bool ipv6 = family == Family::IPv6;
  std::unique_ptr<HttpListener>& server = ipv6 ? _ipv6Server : _ipv4Server;
  try {
    if (*port > 65535)
      throw Poco::InvalidArgumentException("local port " + std::to_string(*port) + " is outside 0..65535");
    ClientListeningSocket socket;
    // Address reuse, but never SO_REUSEPORT: with it a second engine could
    // bind the same port and "address in use" would go unnoticed.
    if (ipv6)
      socket.bind6(Poco::Net::SocketAddress("::1", static_cast<uint16_t>(*port)), true, false, false);
    else
      socket.bind(Poco::Net::SocketAddress("127.0.0.1", static_cast<uint16_t>(*port)), true, false);
    socket.listen(kListenBacklog);
    server = std::make_unique<HttpListener>(
        new RequestHandlerFactory(_context), *_threadPool, socket, params,
        [context = _context](const std::string& reason) { RequestHandlerBase::recordMalformedHead(context, reason); });
    server->start();
    const uint16_t local = socket.address().port();
    _context->updateStatistics([ipv6, local](Statistics& statistics) {
      statistics.boundPort = local;
      listenerState(statistics, ipv6) = Listening;
    });
    *port = local;
    _context->setListeningPort(local);
  } catch (const Poco::Exception& e) {
    server.reset();
    const auto* net = dynamic_cast<const Poco::Net::NetException*>(&e);
    const bool inUse = net && net->code() == EADDRINUSE;
    const std::string text = e.displayText();
    _context->updateStatistics([ipv6, inUse, &text](Statistics& statistics) {
      listenerState(statistics, ipv6) = inUse ? AddressInUse : ListenFailed;
      if (!inUse) listenerError(statistics, ipv6) = text;
    });
    if (listener) listener->log(text);
  }
}

void ServerImpl::Start() {
  const std::shared_ptr<EventListener> listener = _context->eventListener();
  const bool wasRunning = _running;
  if (wasRunning) {
    _context->updateStatistics([](Statistics& statistics) { statistics.serverStatus = Restarting; });
    if (listener) listener->log("Tarnwick will now restart.");
  }
  shutDownServers();
  removeServer(Family::IPv4);
  removeServer(Family::IPv6);
  if (wasRunning) {
    _context->updateStatistics([](Statistics& statistics) {
      statistics.boundPort = 0;
      statistics.serverStatus = Stopped;
    });
  }
  _running = true;

  const Settings settings = _context->settings();
  const Poco::Net::HTTPServerParams::Ptr params = makeServerParams(settings);
  // The ::1 listener takes the port that the 127.0.0.1 listener bound.
  uint32_t bindPort = settings.server().port();
  startListener(Family::IPv4, params, &bindPort, listener);
  startListener(Family::IPv6, params, &bindPort, listener);

  const Statistics statistics = _context->statistics();
  if (statistics.ipv4State == Listening || statistics.ipv6State == Listening) {
    _context->updateStatistics([](Statistics& s) { s.serverStatus = NoRequests; });
    if (listener) listener->log(Poco::format("Tarnwick starts at port %d", static_cast<int>(statistics.boundPort)));
  } else {
    _context->updateStatistics([](Statistics& s) { s.serverStatus = BindFailed; });
  }
  testConnectivityIfNeeded();
}

void ServerImpl::Stop() {
  const std::shared_ptr<EventListener> listener = _context->eventListener();
  if (listener) listener->log("Tarnwick stops.");
  shutDownServers();
  removeServer(Family::IPv4);
  removeServer(Family::IPv6);
  // Stopping the pool joins its threads; a worker that did not leave in time
  // stays and ends on its own, and the pool collects it once idle.
  if (waitUntil(kWorkerDrain, [this] { return _threadPool->used() == 0; })) _threadPool->stopAll();
  _running = false;
  _context->updateStatistics([](Statistics& statistics) {
    statistics.boundPort = 0;
    statistics.serverStatus = Stopped;
  });
}

void ServerImpl::SetSettings(const Settings& settings) {
  bool portChanged = false;
  if (_running) portChanged = _context->settings().server().port() != settings.server().port();
  _context->setSettings(settings);
  if (portChanged) {
    Start();
  } else if (_running) {
    // Status NoRequests means "listening"; with nothing bound it stays BindFailed.
    _context->updateStatistics([](Statistics& statistics) {
      if (statistics.ipv4State == Listening || statistics.ipv6State == Listening)
        statistics.serverStatus = NoRequests;
    });
    testConnectivityIfNeeded();
  }
}

void ServerImpl::setEventListener(std::shared_ptr<EventListener> listener) {
  _context->setEventListener(std::move(listener));
}

void ServerImpl::setRequestAuthorizer(std::shared_ptr<RequestAuthorizer> authorizer) {
  _context->setRequestAuthorizer(std::move(authorizer));
}

void ServerImpl::setProxyAutoConfigurationDelegate(std::shared_ptr<ProxyAutoConfigurationDelegate> delegate) {
  _context->setProxyAutoConfigurationDelegate(std::move(delegate));
}

Statistics ServerImpl::GetStatistics() {
  Statistics result;
  _context->updateStatistics([&result](Statistics& statistics) { result = statistics; });
  result.totalConnections = 0;
  result.currentConnections = 0;
  for (auto* server : {_ipv4Server.get(), _ipv6Server.get()}) {
    if (!server) continue;
    result.totalConnections += static_cast<uint32_t>(server->totalConnections());
    result.currentConnections += static_cast<uint32_t>(server->currentConnections());
  }
  return result;
}

void ServerImpl::testConnectivityIfNeeded() {
  const Settings settings = _context->settings();
  if (!settings.server().test_connectivity_on_start()) return;
  // The probe goes to a listener that really is ours, at the port it bound;
  // with nothing bound there is nothing to test.
  const Statistics statistics = _context->statistics();
  if (statistics.ipv4State == Listening)
    startConnectivityProbe("127.0.0.1", statistics.boundPort);
  else if (statistics.ipv6State == Listening)
    startConnectivityProbe("::1", statistics.boundPort);
}

}  // namespace Tarnwick
