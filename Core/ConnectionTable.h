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
#include <memory>
#include <optional>

#include <Poco/Net/StreamSocket.h>

#include "platform/sync/CondVar.h"
#include "platform/sync/Mutex.h"

namespace Tarnwick {

class ConnectionTable {
  struct Entry;

 public:
  using Clock = std::chrono::steady_clock;
  // A connection's slot, from enter to leave.
  using Handle = Entry*;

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
  // instead: it was closed to free its slot, or the engine stops. Every
  // request passes here twice: neither takes the table's lock unless the
  // connection carried a tunnel or the engine stops.
  bool setBusy(Handle handle);
  bool setIdle(Handle handle);
  // The connection ends; its slot is free again. REQUIRES: `handle` is not
  // used after.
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
  enum State { kIdle, kBusy, kDropped };
  // A connection's entry stays where it is until its owner leaves, even
  // once it has been dropped: its owner reaches it without the lock.
  struct Entry {
    explicit Entry(const Poco::Net::StreamSocket& socket) : socket(socket) {}
    Poco::Net::StreamSocket socket;
    // Changed by its owner without the lock; to kDropped only under it.
    std::atomic<State> state{kIdle};
    // Since when it is idle; written by its owner before it goes idle.
    std::atomic<Clock::rep> since{0};
    // The owner set a watch on its tunnel (read without the lock).
    std::atomic<bool> watched{false};
  };
  // Since when the connection may be closed for a newcomer; empty when not.
  std::optional<Clock::time_point> reclaimableSince(Entry& entry, Clock::time_point now) REQUIRES(_mutex);
  // Closes the connection's socket both ways and frees its slot, when it is
  // in state `from` still; false when it is not.
  bool drop(Entry& entry, State from) REQUIRES(_mutex);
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
  // Every connection from enter to leave; those dropped are no longer open.
  std::map<Entry*, std::unique_ptr<Entry>> _entries GUARDED_BY(_mutex);
  std::map<Entry*, QuietSince> _tunnels GUARDED_BY(_mutex);
  size_t _open GUARDED_BY(_mutex) = 0;
  // Written under the lock; read without it by takeSpare.
  std::atomic<bool> _stopping{false};
};

}  // namespace Tarnwick
