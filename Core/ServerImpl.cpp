#include "Core/ServerImpl.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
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
#include "Core/ConnectionPool.h"
#include "Core/ConnectivityProbe.h"
#include "Core/RequestHandlerBase.h"
#include "Core/RequestHandlerFactory.h"
#include "platform/net/PortNumber.h"

namespace Tarnwick {

namespace {

constexpr int kPoolCapacity = 999999;
constexpr int kPoolIdleSeconds = 60;
// Threads the pool starts with and keeps, as many as the first start admits
// client connections, up to this many (about 10 KB each while idle). Every
// connection of a burst past the ready threads waits for one to be created
// and scheduled, which on a busy machine takes a millisecond or more, one
// after the other: a browser's connections opened at once, or hundreds,
// would wait for the sum.
constexpr uint32_t kMaxReadyThreads = 512;
// As many connections as the system lets wait for accept: the kernel caps
// the value at net.core.somaxconn. With a small backlog a burst of connects
// overflows it and the dropped SYNs wait a full second for their retransmit.
constexpr int kListenBacklog = INT_MAX;
// Connections beyond the worker threads would wait in the server's queue;
// the connection table admits no more than there are threads, so the queue
// only holds a connection for the moment until a closed one's thread is free.
constexpr int kMinQueuedConnections = 1024;
// A destroyed engine gives requests in progress this long before it cuts them.
constexpr auto kDestroyGrace = std::chrono::seconds(2);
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

Poco::Net::HTTPServerParams::Ptr makeServerParams(const Settings& settings, const ServerLimits& limits) {
  Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
  // Poco refuses a thread limit below 1; the pool holds at most kPoolCapacity.
  const int maxThreads = static_cast<int>(std::clamp<uint32_t>(settings.server().max_connections(), 1, kPoolCapacity));
  params->setMaxThreads(maxThreads);
  params->setMaxQueued(std::max(kMinQueuedConnections, maxThreads));
  params->setKeepAlive(true);
  params->setKeepAliveTimeout(Poco::Timespan(std::chrono::microseconds(limits.keepAliveTimeout).count()));
  params->setServerName("Tarnwick");
  return params;
}

int& listenerState(Statistics& statistics, bool ipv6) { return ipv6 ? statistics.ipv6State : statistics.ipv4State; }
std::string& listenerError(Statistics& statistics, bool ipv6) {
  return ipv6 ? statistics.ipv6Error : statistics.ipv4Error;
}

// Client connections the open-file limit leaves room for.
size_t connectionBudget() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return ConnectionTable::descriptorBudget(limit.rlim_cur);
}

}  // namespace

Server* CreateServer() { return new ServerImpl; }

ServerImpl::ServerImpl(ServerLimits limits) : _limits(limits), _context(std::make_shared<ServerContext>()) {
  BodyPace pace;
  pace.grace = Poco::Timespan(std::chrono::microseconds(limits.bodyRateGrace).count());
  _context->setBodyPace(pace);
}

ServerImpl::~ServerImpl() {
  endDrains(true, true);
  shutDownServers(std::min<std::chrono::milliseconds>(kDestroyGrace, _limits.stopGrace), false);
  _context.reset();
  _ipv6Server.reset();
  _ipv4Server.reset();
  // A worker still busy (for example waiting for the host's PAC answer on
  // this very thread) would make the pool's destructor wait for it; leave
  // such threads to end on their own instead.
  if (_threadPool && !waitUntil(kWorkerDrain, [this] { return _threadPool->used() == 0; })) (void)_threadPool.release();
}

void ServerImpl::shutDownServers(std::chrono::milliseconds grace, bool logCut) {
  if (!_connections) return;
  // Kept connections to parents and origins close with the listeners.
  _context->connectionPool().attach(nullptr);
  for (auto* server : {_ipv4Server.get(), _ipv6Server.get()})
    if (server) server->stopAccepting();
  _connections->beginStop();
  if (!_connections->waitUntilEmpty(grace)) {
    const size_t cut = _connections->abortAll();
    // Sockets that handlers took over (tunnels) or opened (parents, origins).
    _context->abortRegistry()->abortAll();
    if (const std::shared_ptr<EventListener> listener = _context->eventListener(); listener && logCut && cut > 0) {
      listener->log(Poco::format("Requests still in progress after %d s are cut (connections: %z).",
                                 static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(grace).count()),
                                 cut));
    }
  }
  _connections.reset();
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
    if (*port != 0 && !isPortNumber(*port))
      throw Poco::InvalidArgumentException("local port " + std::to_string(*port) + " is outside 0..65535");
    ClientListeningSocket socket;
    // Address reuse, but never SO_REUSEPORT: with it a second engine could
    // bind the same port and "address in use" would go unnoticed.
    if (ipv6)
      socket.bind6(Poco::Net::SocketAddress("::1", static_cast<uint16_t>(*port)), true, false, false);
    else
      socket.bind(Poco::Net::SocketAddress("127.0.0.1", static_cast<uint16_t>(*port)), true, false);
    socket.listen(kListenBacklog);
    auto setup = std::make_shared<ClientConnectionSetup>();
    setup->params = params;
    setup->factory = std::make_shared<RequestHandlerFactory>(_context);
    setup->table = _connections;
    setup->headDeadline = _limits.headDeadline;
    setup->onRefusedHead = [context = _context](unsigned status, const std::string& reason) {
      RequestHandlerBase::recordMalformedHead(context, reason, status);
    };
    server = std::make_unique<HttpListener>(std::move(setup), *_threadPool, socket);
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

std::unique_ptr<ServerImpl::Draining> ServerImpl::setAside() {
  auto old = std::make_unique<Draining>();
  old->ipv4 = std::move(_ipv4Server);
  old->ipv6 = std::move(_ipv6Server);
  old->connections = std::move(_connections);
  old->aborts = _context->renewAbortRegistry();
  return old;
}

void ServerImpl::startDraining(std::unique_ptr<Draining> old) {
  Draining& drain = *old;
  drain.thread = std::thread([&drain, grace = _limits.stopGrace, context = _context] {
    // Stopping a listener waits for its acceptor to notice: not on the
    // host's thread.
    for (auto* server : {drain.ipv4.get(), drain.ipv6.get()})
      if (server) server->stopAccepting();
    if (drain.connections) drain.connections->beginStop();
    if (drain.connections && !drain.connections->waitUntilEmpty(grace)) {
      const size_t cut = drain.connections->abortAll();
      drain.aborts->abortAll();
      if (const std::shared_ptr<EventListener> listener = context->eventListener(); listener && cut > 0) {
        listener->log(Poco::format("Requests still in progress after %d s are cut (connections: %z).",
                                   static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(grace).count()),
                                   cut));
      }
    }
    drain.done = true;
  });
  _drains.push_back(std::move(old));
}

void ServerImpl::endDrains(bool all, bool cut) {
  for (auto it = _drains.begin(); it != _drains.end();) {
    Draining& drain = **it;
    if (!all && !drain.done) {
      ++it;
      continue;
    }
    if (cut && drain.connections) {
      drain.connections->abortAll();
      drain.aborts->abortAll();
    }
    drain.thread.join();
    it = _drains.erase(it);
  }
}

void ServerImpl::Start() {
  const std::shared_ptr<EventListener> listener = _context->eventListener();
  const bool wasRunning = _running;
  if (wasRunning) {
    _context->updateStatistics([](Statistics& statistics) { statistics.serverStatus = Restarting; });
    if (listener) listener->log("Tarnwick will now restart.");
  }
  endDrains(false, false);
  // A new port is bound while the old one still serves, and the old one's
  // requests (browsers always hold tunnels) end in the background: nothing
  // listens nowhere for the stop's grace. The same port must be let go
  // first.
  const uint32_t wantedPort = _context->settings().server().port();
  std::unique_ptr<Draining> old;
  if (wasRunning && _connections && (wantedPort == 0 || wantedPort != _context->statistics().boundPort)) {
    old = setAside();
  } else {
    shutDownServers(_limits.stopGrace, true);
  }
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
  const Poco::Net::HTTPServerParams::Ptr params = makeServerParams(settings, _limits);
  if (!_threadPool) {
    const int ready = static_cast<int>(std::clamp<uint32_t>(settings.server().max_connections(), 1, kMaxReadyThreads));
    _threadPool = std::make_unique<Poco::ThreadPool>(ready, kPoolCapacity, kPoolIdleSeconds);
  }
  _connections = std::make_shared<ConnectionTable>(
      std::min<size_t>(static_cast<size_t>(params->getMaxThreads()), connectionBudget()), _limits.tunnelQuiet);
  _connections->setReclaimer([weak = std::weak_ptr<ServerContext>(_context)] {
    const std::shared_ptr<ServerContext> context = weak.lock();
    return context && context->connectionPool().shedOldest();
  });
  _context->connectionPool().attach(_connections);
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
  if (old) startDraining(std::move(old));
  testConnectivityIfNeeded();
}

void ServerImpl::Stop() {
  const std::shared_ptr<EventListener> listener = _context->eventListener();
  if (listener) listener->log("Tarnwick stops.");
  shutDownServers(_limits.stopGrace, true);
  endDrains(true, false);
  removeServer(Family::IPv4);
  removeServer(Family::IPv6);
  // Stopping the pool joins its threads; a worker that did not leave in time
  // stays and ends on its own, and the pool collects it once idle.
  if (_threadPool && waitUntil(kWorkerDrain, [this] { return _threadPool->used() == 0; })) _threadPool->stopAll();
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
      if (statistics.ipv4State == Listening || statistics.ipv6State == Listening) statistics.serverStatus = NoRequests;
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
