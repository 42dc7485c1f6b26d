// The scheme each parent last accepted, so that the next request to it
// starts with that scheme instead of meeting a 407 first: Basic sends its
// credentials at once, Digest answers the challenge of its kept connection
// again with the next nonce count, NTLM sends its negotiate message and
// Negotiate its first Kerberos token with the request. Known per parent,
// settings snapshot and credentials (as kept connections are); forgotten
// when the settings or credentials change and when the parent refuses the
// credentials.
#pragma once

#include <map>
#include <memory>

#include "Core/ConnectionPool.h"
#include "Core/Server.h"
#include "platform/sync/Mutex.h"

namespace Tarnwick {

class AcceptedSchemes {
 public:
  enum class Scheme { None, Basic, Digest, Ntlm, Negotiate };

  AcceptedSchemes() = default;
  AcceptedSchemes(const AcceptedSchemes&) = delete;
  AcceptedSchemes& operator=(const AcceptedSchemes&) = delete;

  Scheme scheme(const ConnectionPool::Key& parent) const;
  void accepted(const ConnectionPool::Key& parent, Scheme scheme);
  void forget(const ConnectionPool::Key& parent);

  // Only what `current`'s requests learn is kept from now on; everything
  // known is forgotten.
  void reset(std::shared_ptr<const Settings> current);

 private:
  // Parents a user has in a session are few; beyond this many one entry
  // goes for each new one (a request to it then meets one 407 more).
  static constexpr size_t kMostParents = 64;

  mutable Mutex _mutex;
  std::map<ConnectionPool::Key, Scheme> _known GUARDED_BY(_mutex);
  std::shared_ptr<const Settings> _current GUARDED_BY(_mutex);
};

}  // namespace Tarnwick
