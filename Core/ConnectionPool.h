// Connections to parents and origins kept idle between client requests, so
// that the next request to the same peer skips the connect and, on a
// connection that NTLM or Negotiate authenticated, the handshake. A kept
// connection belongs to one peer, one settings snapshot and one set of
// credentials; it is taken newest first, never shared, and closed when it
// has been idle too long, when the bounds are reached, when the settings or
// credentials change and when the engine stops. Each kept connection holds a
// slot of the ConnectionTable (it holds a descriptor), and gives its slot up
// first when a client connection needs one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <Poco/Net/HTTPDigestCredentials.h>
#include <Poco/Net/StreamSocket.h>

#include "Core/Server.h"
#include "platform/sync/Mutex.h"

namespace Tarnwick {

class ConnectionTable;

class ConnectionPool {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    // Every client connection that sends a request to a peer needs an idle
    // connection to it between its requests, or each request past the
    // bound opens a new one (and through NTLM authenticates it again) while
    // another is closed: all of a desktop's connections, a browser's
    // hundreds among them, go to its one parent. Kept connections hold
    // slots of the ConnectionTable, which bounds them together with the
    // client connections by the descriptor budget and takes them back
    // first; these bounds only stop one peer, or a runaway, from holding
    // more than a busy desktop would ever use.
    size_t perPeer = 512;
    size_t total = 1024;
    // Below the idle timeouts of common parents (squid two minutes, nginx
    // 75 s) and origins (Apache 5 s): a connection is given up before the
    // peer would close it, so that the close rarely races a request.
    Clock::duration parentIdle = std::chrono::seconds(30);
    Clock::duration originIdle = std::chrono::seconds(4);
  };

  // Which connections may serve a request: the same peer reached the same
  // way, the same settings snapshot, the same credentials.
  struct Key {
    std::string host;
    uint16_t port = 0;
    bool viaParent = false;
    // The selected rule's credentials and schemes, as their keyed digest
    // (credentialsOf), so that no pool entry holds a second copy of the
    // password; empty going direct.
    std::string credentials;
    const Settings* settings = nullptr;

    bool operator<(const Key& other) const;
  };

  // What authenticated a kept connection at its parent.
  struct Authentication {
    // NTLM or Kerberos authenticated the connection, as `principal`: the
    // parent knows the user on it, and every request it carries is signed
    // in that way. NONE when no scheme bound the connection.
    AuthType::Enum boundBy = AuthType::NONE;
    std::string principal;
    // The Digest credentials that answered the parent's challenge on this
    // connection: its requests go one after another, so each next one
    // counts the nonce in the order the parent sees it.
    std::shared_ptr<Poco::Net::HTTPDigestCredentials> digest;

    bool bound() const { return boundBy != AuthType::NONE; }
  };

  struct Kept {
    Poco::Net::StreamSocket socket;
    Authentication authentication;
  };

  ConnectionPool();
  explicit ConnectionPool(Limits limits);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The credentials part of a key: a keyed digest of every field.
  static std::string credentialsOf(const ProxyAuthOptions& options);

  // The newest kept connection for `key` that the peer has not closed; none
  // when there is none. The caller owns it from now on.
  std::optional<Kept> take(const Key& key);
  // Keeps an idle connection whose last answer was read to its end. Refused
  // (and closed) when it belongs to an older settings snapshot, when the
  // table has no slot to spare, or when the engine is not running; the
  // oldest of the peer's or of all kept connections goes when a bound is
  // reached.
  void keep(const Key& key, Kept connection);

  // From now on only connections of `current` are kept; every kept one is
  // closed. Called when the settings (credentials included) change.
  void reset(std::shared_ptr<const Settings> current);
  // The table whose slots kept connections hold, for one start of the
  // engine; null when the engine stops. Every kept connection is closed.
  void attach(std::shared_ptr<ConnectionTable> table);
  // Closes the oldest kept connection, giving its slot back; false when
  // none was kept.
  bool shedOldest();

  size_t size() const;

 private:
  struct Entry {
    Kept connection;
    Clock::time_point since;
    std::shared_ptr<ConnectionTable> table;  // whose slot it holds; may be null
  };
  using Entries = std::deque<Entry>;  // oldest first

  // What a call closes once it has let go of the lock. Every request takes
  // and keeps a connection: an empty vector, unlike a deque, costs no
  // allocation.
  using Closing = std::vector<Entry>;

  // Takes every entry out of the pool, to be closed after the lock.
  Closing takeAll() REQUIRES(_mutex);
  // Moves entries idle longer than their limit into `expired`. Every take
  // and keep asks, but the entries are gone through only once one of them
  // may have expired.
  void sweep(Clock::time_point now, Closing& expired) REQUIRES(_mutex);
  Clock::duration idleLimit(const Key& key) const;
  // Closes the connections and gives their slots back, outside the lock.
  static void close(Closing& entries);

  const Limits _limits;
  mutable Mutex _mutex;
  std::map<Key, Entries> _kept GUARDED_BY(_mutex);
  size_t _count GUARDED_BY(_mutex) = 0;
  // No kept connection expires before this.
  Clock::time_point _nextExpiry GUARDED_BY(_mutex) = Clock::time_point::max();
  std::shared_ptr<const Settings> _current GUARDED_BY(_mutex);
  std::shared_ptr<ConnectionTable> _table GUARDED_BY(_mutex);
};

}  // namespace Tarnwick
