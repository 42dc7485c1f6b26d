// Sockets of requests in progress (tunnels, sessions to parents and origins)
// that a stop or restart cuts once its grace period has passed, so that the
// host thread is never held without bound by a long request.
#pragma once

#include <array>
#include <cstddef>

#include <Poco/Net/Socket.h>

#include "platform/sync/Mutex.h"

namespace Tarnwick {

class AbortRegistry {
 public:
  // One registered socket, owned by its registrant, linked into the
  // registry while registered: a registration allocates nothing.
  struct Node {
    explicit Node(const Poco::Net::Socket& socket) : socket(socket) {}
    Poco::Net::Socket socket;
    // Written under the lock of the shard it is in.
    Node* prev = nullptr;
    Node* next = nullptr;
    size_t shard = 0;
  };

  // REQUIRES: `node` stays where it is until it is removed.
  void add(Node& node);
  void remove(Node& node);
  // Shuts every registered socket down both ways; blocked reads and selects
  // on them return at once. Registrations stay until their owners remove them.
  void abortAll();

 private:
  // Every request registers and removes its connections, so the sockets are
  // spread over several independently locked shards, one for each worker
  // thread's turn, each on a cache line of its own: shards that shared one
  // would contend as if they were one.
  struct alignas(64) Shard {
    Mutex mutex;
    Node* first GUARDED_BY(mutex) = nullptr;
  };
  static constexpr size_t kShards = 16;

  std::array<Shard, kShards> _shards;
};

// Keeps a socket registered for the life of one scope.
class AbortRegistration {
 public:
  AbortRegistration(AbortRegistry& registry, const Poco::Net::Socket& socket) : _registry(registry), _node(socket) {
    _registry.add(_node);
  }
  ~AbortRegistration() { _registry.remove(_node); }
  AbortRegistration(const AbortRegistration&) = delete;
  AbortRegistration& operator=(const AbortRegistration&) = delete;

 private:
  AbortRegistry& _registry;
  AbortRegistry::Node _node;
};

}  // namespace Tarnwick
