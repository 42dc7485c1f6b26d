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
    auto oldest = _entries.end();
    Clock::time_point oldestSince;
    for (auto it = _entries.begin(); it != _entries.end(); ++it) {
      const std::optional<Clock::time_point> since = reclaimableSince(it->second, now);
      if (since && (oldest == _entries.end() || *since < oldestSince)) {
        oldest = it;
        oldestSince = *since;
      }
    }
    if (oldest == _entries.end()) return false;
    drop(oldest);
  }
  return true;
}

std::optional<ConnectionTable::Clock::time_point> ConnectionTable::reclaimableSince(Entry& entry,
                                                                                    Clock::time_point now) {
  if (entry.idle) {
    // One whose request has come but not been read yet is not idle.
    if (hasPendingBytes(entry.socket)) return std::nullopt;
    return entry.since;
  }
  if (!entry.tunnelQuiet) return std::nullopt;
  const std::optional<Clock::time_point> quiet = entry.tunnelQuiet();
  if (!quiet || now - *quiet < _tunnelQuiet) return std::nullopt;
  return quiet;
}

void ConnectionTable::watchTunnel(Handle handle, QuietSince quietSince) {
  MutexLock lock(_mutex);
  if (auto it = _entries.find(handle); it != _entries.end()) it->second.tunnelQuiet = std::move(quietSince);
}

ConnectionTable::Handle ConnectionTable::enter(const Poco::Net::StreamSocket& socket) {
  MutexLock lock(_mutex);
  const Handle handle = _next++;
  _entries.emplace(handle, Entry{socket, true, Clock::now(), nullptr});
  if (_stopping) drop(_entries.find(handle));
  return handle;
}

bool ConnectionTable::setBusy(Handle handle) {
  MutexLock lock(_mutex);
  auto it = _entries.find(handle);
  if (it == _entries.end()) return false;
  it->second.idle = false;
  return true;
}

bool ConnectionTable::setIdle(Handle handle) {
  MutexLock lock(_mutex);
  auto it = _entries.find(handle);
  if (it == _entries.end()) return false;
  if (_stopping) {
    drop(it);
    return false;
  }
  it->second.idle = true;
  it->second.since = Clock::now();
  it->second.tunnelQuiet = nullptr;
  return true;
}

void ConnectionTable::leave(Handle handle) {
  MutexLock lock(_mutex);
  auto it = _entries.find(handle);
  if (it != _entries.end()) drop(it);
}

void ConnectionTable::drop(std::map<Handle, Entry>::iterator entry) {
  try {
    entry->second.socket.shutdown();
  } catch (const Poco::Exception&) {
    // Closed by the peer already.
  }
  _entries.erase(entry);
  --_taken;
  if (_entries.empty()) _emptied.notifyAll();
}

void ConnectionTable::beginStop() {
  MutexLock lock(_mutex);
  _stopping = true;
  for (auto it = _entries.begin(); it != _entries.end();) {
    auto current = it++;
    if (current->second.idle) drop(current);
  }
}

bool ConnectionTable::waitUntilEmpty(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  MutexLock lock(_mutex);
  while (!_entries.empty()) {
    if (!_emptied.waitUntil(_mutex, deadline)) return _entries.empty();
  }
  return true;
}

size_t ConnectionTable::abortAll() {
  MutexLock lock(_mutex);
  const size_t count = _entries.size();
  while (!_entries.empty()) drop(_entries.begin());
  return count;
}

}  // namespace Tarnwick
