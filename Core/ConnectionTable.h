// The client connections of one engine start, shared by its listeners: a
// bounded number of slots, each connection marked idle (waiting for its next
// request) or busy. When no slot is free for a new connection the idle ones
// are closed, oldest first, as a server that runs out of workers or
// descriptors closes its own idle keep-alive connections first; a CONNECT
// tunnel that has been quiet long enough counts as idle too. A stop
// closes the idle connections at once and lets the busy ones end after their
// request; what is left after the grace is cut. Connections to parents and
// origins kept between requests hold slots too (spares), and give them up
// before any client connection is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include <Poco/Net/StreamSocket.h>

#include "platform/sync/CondVar.h"
#include "platform/sync/Mutex.h"

namespace Tarnwick {

class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;
  using Handle = uint64_t;

  // When a tunnel last moved a byte; empty while bytes wait to go out.
  using QuietSince = std::function<std::optional<Clock::time_point>()>;

  // `tunnelQuiet`: how long a tunnel must be quiet before it counts as idle.
  explicit ConnectionTable(size_t capacity, Clock::duration tunnelQuiet = std::chrono::seconds(60))
      : _capacity(capacity), _tunnelQuiet(tunnelQuiet) {}
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // The number of client connections that an open-file limit of `limit`
  // leaves room for: each keeps a descriptor in reserve for its upstream leg,
  // and a share of the limit stays free for spill files and the process's own.
  static size_t descriptorBudget(uint64_t limit);

  // Takes a slot for a newly accepted connection, having the reclaimer
  // give spares back, then closing idle connections (oldest first), when
  // none is free. False when none could be had: the table is full of busy
  // connections, or stopping.
  bool admit();

  // Gives one spare slot back to the table (by closing what holds it);
  // false when it holds none. Called without the table's lock.
  void setReclaimer(std::function<bool()> reclaim);
  // A slot for a connection kept between requests, taken only when one is
  // free; false when none is, or when stopping.
  bool takeSpare();
  void giveBackSpare();

  // A connection that took a slot starts serving: it is idle until its
  // first request.
  Handle enter(const Poco::Net::StreamSocket& socket);
  // A request starts or has ended. False when the connection must end
  // instead: it was closed to free its slot, or the engine stops.
  bool setBusy(Handle handle);
  bool setIdle(Handle handle);
  // The connection ends; its slot is free again.
  void leave(Handle handle);
  // The busy connection carries a tunnel, whose quiet time `quietSince`
  // tells (null: no longer). REQUIRES: `quietSince` may be called until it
  // is replaced.
  void watchTunnel(Handle handle, QuietSince quietSince);

  // Refuses new connections, closes the idle ones and lets each busy one end
  // after its current request.
  void beginStop();
  // Waits until every connection has ended or `limit` has passed; true when
  // none is left.
  bool waitUntilEmpty(std::chrono::milliseconds limit);
  // Cuts every connection still open; returns how many there were.
  size_t abortAll();

 private:
  struct Entry {
    Poco::Net::StreamSocket socket;
    bool idle = true;
    Clock::time_point since;
    QuietSince tunnelQuiet;
  };
  // Since when the connection may be closed for a newcomer; empty when not.
  std::optional<Clock::time_point> reclaimableSince(Entry& entry, Clock::time_point now) REQUIRES(_mutex);
  // Closes the connection's socket both ways and frees its slot.
  void drop(std::map<Handle, Entry>::iterator entry) REQUIRES(_mutex);
  // Takes a slot when one is free.
  bool takeSlot();

  const size_t _capacity;
  const Clock::duration _tunnelQuiet;
  // Set before the first admit.
  std::function<bool()> _reclaim;
  Mutex _mutex;
  CondVar _emptied;
  // Slots taken, spares included. Kept connections take and give back
  // spares twice per request of a busy engine, from under the pool's lock:
  // without this table's lock, and a compare-and-swap keeps the bound.
  std::atomic<size_t> _taken{0};
  Handle _next GUARDED_BY(_mutex) = 1;
  std::map<Handle, Entry> _entries GUARDED_BY(_mutex);
  // Written under the lock; read without it by takeSpare.
  std::atomic<bool> _stopping{false};
};

}  // namespace Tarnwick
