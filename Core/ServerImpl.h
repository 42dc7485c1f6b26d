// The engine: two HTTP servers on 127.0.0.1 and ::1 that share one worker
// pool, one parameter set per start and one context.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/ThreadPool.h>

#include "Core/ClientConnection.h"
#include "Core/Server.h"
#include "Core/ServerContext.h"

namespace Tarnwick {

class AbortRegistry;

// The engine's fixed bounds; tests shorten them.
struct ServerLimits {
  // From a request head's first byte to its end. A local application writes
  // its head at once; 20 s (the low end of what servers allow) still lets a
  // client that was paged out or stopped in a debugger finish its head, while
  // a head trickled in a byte at a time holds its worker thread no longer.
  std::chrono::milliseconds headDeadline{std::chrono::seconds(20)};
  // How long a connection may wait for its first or next request.
  std::chrono::milliseconds keepAliveTimeout{std::chrono::seconds(10)};
  // How long a stop or restart lets requests in progress finish before it
  // cuts them.
  std::chrono::milliseconds stopGrace{std::chrono::seconds(30)};
  // How long a request body may keep the engine waiting before its rate
  // counts (BodyPace).
  std::chrono::milliseconds bodyRateGrace{std::chrono::seconds(20)};
  // How long a CONNECT tunnel must move no byte before its slot may go to
  // a newcomer that finds none free: six times the idle time of a plain
  // connection, as a tunnel carries a session the browser means to reuse
  // (and closing it costs a new TLS handshake), yet short of the minutes
  // that hundreds of forgotten tunnels would hold every slot.
  std::chrono::milliseconds tunnelQuiet{std::chrono::seconds(60)};
};

class ServerImpl : public Server {
 public:
  explicit ServerImpl(ServerLimits limits = {});
  ~ServerImpl() override;

  void Start() override;
  void Stop() override;
  void SetSettings(const Settings& settings) override;
  void setEventListener(std::shared_ptr<EventListener> listener) override;
  void setRequestAuthorizer(std::shared_ptr<RequestAuthorizer> authorizer) override;
  void setProxyAutoConfigurationDelegate(std::shared_ptr<ProxyAutoConfigurationDelegate> delegate) override;
  Statistics GetStatistics() override;

 private:
  enum class Family { IPv4, IPv6 };

  // Stops accepting on both servers at once, lets requests in progress end
  // within `grace`, then cuts what is left (tunnels included) and, with
  // `logCut`, says so in the log, so the host thread is never held without
  // bound.
  void shutDownServers(std::chrono::milliseconds grace, bool logCut);
  // Removes one stopped server and resets its listener state.
  void removeServer(Family family);
  // REQUIRES: the server of `family` is empty. On success *port becomes the
  // port the socket bound.
  void startListener(Family family, const Poco::Net::HTTPServerParams::Ptr& params, uint32_t* port,
                     const std::shared_ptr<EventListener>& listener);
  void testConnectivityIfNeeded();
  // The listeners of the last start, on their way out while the new ones
  // serve: they accept nothing more, and their requests in progress get
  // the stop's grace on a thread of their own.
  struct Draining {
    std::unique_ptr<HttpListener> ipv4;
    std::unique_ptr<HttpListener> ipv6;
    std::shared_ptr<ConnectionTable> connections;
    std::shared_ptr<AbortRegistry> aborts;
    std::atomic<bool> done{false};
    std::thread thread;
  };
  // Moves the current listeners aside into a drain; the next ones bind
  // before these stop accepting, so the old port serves until the new one
  // does.
  std::unique_ptr<Draining> setAside();
  void startDraining(std::unique_ptr<Draining> old);
  // Ends the drains that are done, or, with `all`, every one (cut at once
  // with `cut`, else within their grace).
  void endDrains(bool all, bool cut);

  const ServerLimits _limits;
  bool _running = false;
  // Declared before the servers and the context, so it is destroyed last.
  // Made by the first start, which knows how many threads to keep ready.
  std::unique_ptr<Poco::ThreadPool> _threadPool;
  std::unique_ptr<HttpListener> _ipv4Server;
  std::unique_ptr<HttpListener> _ipv6Server;
  // The connections of both servers; one table per start.
  std::shared_ptr<ConnectionTable> _connections;
  std::shared_ptr<ServerContext> _context;
  std::vector<std::unique_ptr<Draining>> _drains;
};

}  // namespace Tarnwick
