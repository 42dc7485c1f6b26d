// Sockets of requests in progress (tunnels, sessions to parents and origins)
// that a stop or restart cuts once its grace period has passed, so that the
// host thread is never held without bound by a long request.
#pragma once

#include <mutex>
#include <unordered_map>

#include <Poco/Net/Socket.h>

namespace Tarnwick {

class AbortRegistry {
 public:
  using Token = unsigned long;

  // Registers a socket; keep the token to remove it again.
  Token add(const Poco::Net::Socket& socket);
  void remove(Token token);
  // Shuts every registered socket down both ways; blocked reads and selects
  // on them return at once. Registrations stay until their owners remove them.
  void abortAll();

 private:
  std::mutex _mutex;
  Token _next = 1;                                      // GUARDED_BY(_mutex)
  std::unordered_map<Token, Poco::Net::Socket> _sockets;  // GUARDED_BY(_mutex)
};

// Keeps a socket registered for the life of one scope.
class AbortRegistration {
 public:
  AbortRegistration(AbortRegistry& registry, const Poco::Net::Socket& socket)
      : _registry(registry), _token(registry.add(socket)) {}
  ~AbortRegistration() { _registry.remove(_token); }
  AbortRegistration(const AbortRegistration&) = delete;
  AbortRegistration& operator=(const AbortRegistration&) = delete;

 private:
  AbortRegistry& _registry;
  AbortRegistry::Token _token;
};

}  // namespace Tarnwick
