#include "Core/AbortRegistry.h"

#include <atomic>

namespace Tarnwick {

namespace {

// Each thread registers in a shard of its own choosing, the same every
// time: no counter that every registration writes.
size_t threadShard() {
  static std::atomic<size_t> threads{0};
  thread_local const size_t shard = threads.fetch_add(1, std::memory_order_relaxed);
  return shard;
}

}  // namespace

void AbortRegistry::add(Node& node) {
  node.shard = threadShard() % kShards;
  Shard& shard = _shards[node.shard];
  MutexLock lock(shard.mutex);
  node.prev = nullptr;
  node.next = shard.first;
  if (shard.first) shard.first->prev = &node;
  shard.first = &node;
}

void AbortRegistry::remove(Node& node) {
  Shard& shard = _shards[node.shard];
  MutexLock lock(shard.mutex);
  if (node.prev)
    node.prev->next = node.next;
  else
    shard.first = node.next;
  if (node.next) node.next->prev = node.prev;
  node.prev = node.next = nullptr;
}

void AbortRegistry::abortAll() {
  for (Shard& shard : _shards) {
    MutexLock lock(shard.mutex);
    for (Node* node = shard.first; node; node = node->next) {
      try {
        // Shutting down (not closing) keeps the descriptor valid for its
        // owner while every blocked call on it returns.
        node->socket.impl()->shutdown();
      } catch (...) {
        // Already closed or never connected: nothing to cut.
      }
    }
  }
}

}  // namespace Tarnwick
