// The engine: two HTTP servers on 127.0.0.1 and ::1 that share one worker
// pool, one parameter set per start and one context.
#pragma once

#include <memory>

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/ThreadPool.h>

#include "Core/ClientConnection.h"
#include "Core/Server.h"
#include "Core/ServerContext.h"

namespace Tarnwick {

class ServerImpl : public Server {
 public:
  ServerImpl();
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

  // Stops accepting on both servers, gives requests in progress a short
  // grace, then cuts what is left, so the host thread is never held for long.
  void shutDownServers();
  // Removes one stopped server and resets its listener state.
  void removeServer(Family family);
  // REQUIRES: the server of `family` is empty. On success *port becomes the
  // port the socket bound.
  void startListener(Family family, const Poco::Net::HTTPServerParams::Ptr& params, uint32_t* port,
                     const std::shared_ptr<EventListener>& listener);
  void testConnectivityIfNeeded();

  bool _running = false;
  // Declared before the servers and the context, so it is destroyed last.
  std::unique_ptr<Poco::ThreadPool> _threadPool;
  std::unique_ptr<HttpListener> _ipv4Server;
  std::unique_ptr<HttpListener> _ipv6Server;
  std::shared_ptr<ServerContext> _context;
};

}  // namespace Tarnwick
