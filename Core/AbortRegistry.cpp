#include "Core/AbortRegistry.h"

namespace Tarnwick {

AbortRegistry::Token AbortRegistry::add(const Poco::Net::Socket& socket) {
  const Token token = _next.fetch_add(1, std::memory_order_relaxed);
  Shard& shard = shardOf(token);
  MutexLock lock(shard.mutex);
  shard.sockets.emplace(token, socket);
  return token;
}

void AbortRegistry::remove(Token token) {
  Shard& shard = shardOf(token);
  MutexLock lock(shard.mutex);
  shard.sockets.erase(token);
}

void AbortRegistry::abortAll() {
  for (Shard& shard : _shards) {
    MutexLock lock(shard.mutex);
    for (auto& entry : shard.sockets) {
      try {
        // Shutting down (not closing) keeps the descriptor valid for its
        // owner while every blocked call on it returns.
        entry.second.impl()->shutdown();
      } catch (...) {
        // Already closed or never connected: nothing to cut.
      }
    }
  }
}

}  // namespace Tarnwick
