#include "Core/ConnectionPool.h"

#include <poll.h>

#include <algorithm>
#include <string_view>
#include <tuple>

#include <Poco/Exception.h>

#include "Core/ConnectionTable.h"
#include "Core/KeyedDigest.h"

namespace Tarnwick {

namespace {

// An idle connection has nothing to read: readable means the peer closed
// it, reset it or sent what no request asked for.
bool stillOpen(const Poco::Net::StreamSocket& socket) {
  const Poco::Net::SocketImpl* impl = socket.impl();
  if (!impl->initialized()) return false;
  pollfd entry{impl->sockfd(), POLLIN, 0};
  return ::poll(&entry, 1, 0) == 0;
}

}  // namespace

bool ConnectionPool::Key::operator<(const Key& other) const {
  return std::tie(host, port, viaParent, settings, credentials) <
         std::tie(other.host, other.port, other.viaParent, other.settings, other.credentials);
}

ConnectionPool::ConnectionPool() : ConnectionPool(Limits()) {}

ConnectionPool::ConnectionPool(Limits limits) : _limits(limits) {}

ConnectionPool::~ConnectionPool() {
  Closing all;
  {
    MutexLock lock(_mutex);
    all = takeAll();
  }
  close(all);
}

std::string ConnectionPool::credentialsOf(const ProxyAuthOptions& options) {
  const auto flag = [](bool on) { return std::string_view(on ? "1" : "0"); };
  return keyedDigest({options.username(), options.password(), options.domain(), options.workstation(),
                      options.user_principal(), options.service_type(), options.service_principal(),
                      flag(options.enable_basic()), flag(options.enable_digest()), flag(options.enable_ntlm()),
                      flag(options.enable_kerberos())});
}

std::optional<ConnectionPool::Kept> ConnectionPool::take(const Key& key) {
  Closing closed;
  std::optional<Kept> found;
  // Every request of a busy engine passes here: the lock is held for the
  // bookkeeping alone, and the check that the peer kept the connection open
  // (a system call) is made after it.
  for (bool first = true; !found; first = false) {
    std::optional<Entry> newest;
    {
      MutexLock lock(_mutex);
      const Clock::time_point now = Clock::now();
      if (first) sweep(now, closed);
      auto it = _kept.find(key);
      if (it == _kept.end() || it->second.empty()) break;
      newest.emplace(std::move(it->second.back()));
      it->second.pop_back();
      --_count;
      // The peer's entry stays for the connection that the request keeps
      // again; a sweep takes it away if none comes.
      if (it->second.empty()) _nextExpiry = std::min(_nextExpiry, now + idleLimit(key));
    }
    if (!stillOpen(newest->connection.socket)) {
      closed.push_back(std::move(*newest));
      continue;
    }
    found = std::move(newest->connection);
    // The request now uses the descriptor its client connection keeps in
    // reserve: the slot is free again.
    if (newest->table) newest->table->giveBackSpare();
  }
  close(closed);
  return found;
}

void ConnectionPool::keep(const Key& key, Kept connection) {
  Closing closed;
  {
    MutexLock lock(_mutex);
    const Clock::time_point now = Clock::now();
    sweep(now, closed);
    Entry entry{std::move(connection), now, nullptr};
    if (key.settings == nullptr || key.settings != _current.get() || !_table || !_table->takeSpare()) {
      closed.push_back(std::move(entry));
    } else {
      entry.table = _table;
      Entries& peer = _kept[key];
      if (peer.size() >= _limits.perPeer) {
        closed.push_back(std::move(peer.front()));
        peer.pop_front();
        --_count;
      }
      if (_count >= _limits.total) {
        // The oldest of all goes.
        auto oldest = _kept.end();
        for (auto it = _kept.begin(); it != _kept.end(); ++it)
          if (!it->second.empty() && (oldest == _kept.end() || it->second.front().since < oldest->second.front().since))
            oldest = it;
        if (oldest != _kept.end()) {
          closed.push_back(std::move(oldest->second.front()));
          oldest->second.pop_front();
          --_count;
        }
      }
      peer.push_back(std::move(entry));
      ++_count;
      _nextExpiry = std::min(_nextExpiry, now + idleLimit(key));
    }
  }
  close(closed);
}

void ConnectionPool::reset(std::shared_ptr<const Settings> current) {
  Closing all;
  {
    MutexLock lock(_mutex);
    _current = std::move(current);
    all = takeAll();
  }
  close(all);
}

void ConnectionPool::attach(std::shared_ptr<ConnectionTable> table) {
  Closing all;
  {
    MutexLock lock(_mutex);
    _table = std::move(table);
    all = takeAll();
  }
  close(all);
}

bool ConnectionPool::shedOldest() {
  Closing closed;
  {
    MutexLock lock(_mutex);
    auto oldest = _kept.end();
    for (auto it = _kept.begin(); it != _kept.end(); ++it)
      if (!it->second.empty() && (oldest == _kept.end() || it->second.front().since < oldest->second.front().since))
        oldest = it;
    if (oldest == _kept.end()) return false;
    closed.push_back(std::move(oldest->second.front()));
    oldest->second.pop_front();
    --_count;
    if (oldest->second.empty()) _kept.erase(oldest);
  }
  close(closed);
  return true;
}

size_t ConnectionPool::size() const {
  MutexLock lock(_mutex);
  return _count;
}

ConnectionPool::Closing ConnectionPool::takeAll() {
  Closing all;
  for (auto& [key, entries] : _kept)
    for (Entry& entry : entries) all.push_back(std::move(entry));
  _kept.clear();
  _count = 0;
  _nextExpiry = Clock::time_point::max();
  return all;
}

void ConnectionPool::sweep(Clock::time_point now, Closing& expired) {
  if (now < _nextExpiry) return;
  _nextExpiry = Clock::time_point::max();
  for (auto it = _kept.begin(); it != _kept.end();) {
    Entries& entries = it->second;
    const Clock::duration limit = idleLimit(it->first);
    while (!entries.empty() && now - entries.front().since >= limit) {
      expired.push_back(std::move(entries.front()));
      entries.pop_front();
      --_count;
    }
    // The oldest of a peer's goes first.
    if (!entries.empty()) _nextExpiry = std::min(_nextExpiry, entries.front().since + limit);
    it = entries.empty() ? _kept.erase(it) : std::next(it);
  }
}

ConnectionPool::Clock::duration ConnectionPool::idleLimit(const Key& key) const {
  return key.viaParent ? _limits.parentIdle : _limits.originIdle;
}

void ConnectionPool::close(Closing& entries) {
  for (Entry& entry : entries) {
    Poco::Net::StreamSocket& socket = entry.connection.socket;
    try {
      if (socket.impl()->initialized()) {
        // Nothing is in flight on an idle connection: a reset spares this
        // side the TIME_WAIT that an ordinary close would leave.
        socket.setLinger(true, 0);
        socket.close();
      }
    } catch (const Poco::Exception&) {
      // Gone already.
    }
    if (entry.table) entry.table->giveBackSpare();
  }
  entries.clear();
}

}  // namespace Tarnwick
