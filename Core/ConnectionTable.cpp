#include "Core/ConnectionTable.h"

#include <algorithm>

namespace Tarnwick {

namespace {

bool hasPendingBytes(Poco::Net::StreamSocket& socket) {
  try {
    return socket.available() > 0;
  } catch (const Poco::Exception&) {
    return false;
  }
}

}  // namespace

size_t ConnectionTable::descriptorBudget(uint64_t limit) {
  const uint64_t reserve = std::max<uint64_t>(64, limit / 8);
  return limit > reserve ? static_cast<size_t>((limit - reserve) / 2) : 1;
}

void ConnectionTable::setReclaimer(std::function<bool()> reclaim) { _reclaim = std::move(reclaim); }

bool ConnectionTable::takeSpare() { return !_stopping && takeSlot(); }

void ConnectionTable::giveBackSpare() { --_taken; }

bool ConnectionTable::takeSlot() {
  size_t taken = _taken;
  do {
    if (taken >= _capacity) return false;
  } while (!_taken.compare_exchange_weak(taken, taken + 1));
  return true;
}

bool ConnectionTable::admit() {
  MutexLock lock(_mutex);
  if (_stopping) return false;
  // Kept connections to parents and origins go first; the reclaimer takes
  // this table's lock to give their slots back.
  while (_taken >= _capacity && _reclaim) {
    lock.unlock();
    const bool reclaimed = _reclaim();
    lock.lock();
    if (!reclaimed || _stopping) break;
  }
  if (_stopping) return false;
  while (!takeSlot()) {
    const Clock::time_point now = Clock::now();
    Entry* oldest = nullptr;
    State oldestState = kIdle;
    Clock::time_point oldestSince;
    for (auto& [key, entry] : _entries) {
      const State state = entry->state;
      if (state == kDropped) continue;
      const std::optional<Clock::time_point> since = reclaimableSince(*entry, now);
      if (since && (!oldest || *since < oldestSince)) {
        oldest = entry.get();
        oldestState = state;
        oldestSince = *since;
      }
    }
    if (!oldest) return false;
    // Its owner may have started or ended a request meanwhile: it is
    // looked at again.
    drop(*oldest, oldestState);
  }
  return true;
}

std::optional<ConnectionTable::Clock::time_point> ConnectionTable::reclaimableSince(Entry& entry,
                                                                                    Clock::time_point now) {
  if (entry.state == kIdle) {
    // One whose request has come but not been read yet is not idle.
    if (hasPendingBytes(entry.socket)) return std::nullopt;
    return Clock::time_point(Clock::duration(entry.since.load()));
  }
  const auto tunnel = _tunnels.find(&entry);
  if (tunnel == _tunnels.end()) return std::nullopt;
  const std::optional<Clock::time_point> quiet = tunnel->second();
  if (!quiet || now - *quiet < _tunnelQuiet) return std::nullopt;
  return quiet;
}

void ConnectionTable::watchTunnel(Handle handle, QuietSince quietSince) {
  MutexLock lock(_mutex);
  if (quietSince) {
    _tunnels[handle] = std::move(quietSince);
    handle->watched = true;
  } else {
    _tunnels.erase(handle);
    handle->watched = false;
  }
}

ConnectionTable::Handle ConnectionTable::enter(const Poco::Net::StreamSocket& socket) {
  auto entry = std::make_unique<Entry>(socket);
  entry->since = Clock::now().time_since_epoch().count();
  Entry* const handle = entry.get();
  MutexLock lock(_mutex);
  _entries.emplace(handle, std::move(entry));
  ++_open;
  if (_stopping) drop(*handle, kIdle);
  return handle;
}

bool ConnectionTable::setBusy(Handle handle) {
  State idle = kIdle;
  return handle->state.compare_exchange_strong(idle, kBusy);
}

bool ConnectionTable::setIdle(Handle handle) {
  if (handle->watched) watchTunnel(handle, nullptr);
  handle->since = Clock::now().time_since_epoch().count();
  State busy = kBusy;
  if (!handle->state.compare_exchange_strong(busy, kIdle)) return false;
  // A stop that began meanwhile may have passed this connection over while
  // it was busy.
  if (!_stopping) return true;
  MutexLock lock(_mutex);
  drop(*handle, kIdle);
  return false;
}

void ConnectionTable::leave(Handle handle) {
  MutexLock lock(_mutex);
  const auto it = _entries.find(handle);
  if (it == _entries.end()) return;
  if (!drop(*handle, kIdle)) drop(*handle, kBusy);
  _tunnels.erase(handle);
  _entries.erase(it);
}

bool ConnectionTable::drop(Entry& entry, State from) {
  if (!entry.state.compare_exchange_strong(from, kDropped)) return false;
  try {
    entry.socket.shutdown();
  } catch (const Poco::Exception&) {
    // Closed by the peer already.
  }
  --_taken;
  if (--_open == 0) _emptied.notifyAll();
  return true;
}

void ConnectionTable::beginStop() {
  MutexLock lock(_mutex);
  _stopping = true;
  for (auto& [key, entry] : _entries) drop(*entry, kIdle);
}

bool ConnectionTable::waitUntilEmpty(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  MutexLock lock(_mutex);
  while (_open > 0) {
    if (!_emptied.waitUntil(_mutex, deadline)) return _open == 0;
  }
  return true;
}

size_t ConnectionTable::abortAll() {
  MutexLock lock(_mutex);
  size_t count = 0;
  for (auto& [key, entry] : _entries)
    if (drop(*entry, kIdle) || drop(*entry, kBusy)) ++count;
  return count;
}

}  // namespace Tarnwick
