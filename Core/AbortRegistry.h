// Sockets of requests in progress (tunnels, sessions to parents and origins)
// that a stop or restart cuts once its grace period has passed, so that the
// host thread is never held without bound by a long request.
#pragma once

#include <array>
#include <atomic>
#include <unordered_map>

#include <Poco/Net/Socket.h>

#include "platform/sync/Mutex.h"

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
  // Every request registers and removes its connections, so the sockets are
  // spread over several independently locked shards by token, each on a
  // cache line of its own: shards that shared one would contend as if they
  // were one.
  struct alignas(64) Shard {
    Mutex mutex;
    std::unordered_map<Token, Poco::Net::Socket> sockets GUARDED_BY(mutex);
  };
  static constexpr size_t kShards = 16;

  Shard& shardOf(Token token) { return _shards[token % kShards]; }

  std::atomic<Token> _next{1};
  std::array<Shard, kShards> _shards;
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
