// Answering a parent proxy's 407: the challenge summary, the order in which
// the schemes are tried (Negotiate, NTLM, Digest, Basic), and the Basic and
// Digest steps. The connection-bound steps are AuthorizationSteps. A leg
// to a parent that accepted a scheme before starts with that scheme.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <Poco/Net/HTTPDigestCredentials.h>

#include "Core/AcceptedSchemes.h"
#include "Core/AuthorizationSteps.h"
#include "Core/ConnectionPool.h"
#include "Core/CredentialGuard.h"
#include "Core/Server.h"

namespace Tarnwick {

class ExchangeLog;
class ParentExchange;
class ServerContext;

class ParentProxyAuth {
 public:
  ParentProxyAuth(ParentExchange& exchange, ExchangeLog& log, ServerContext& context)
      : _exchange(exchange), _log(log), _context(context), _steps(exchange, log) {}

  // The body of the answer when no scheme gets past the parent.
  static const char kFailedToAuthorize[];

  // Before the first exchange of a leg to `parent` (known as `key`), once
  // the exchange has its connection: when the parent accepted a scheme
  // before, and the credentials are not held back, the request starts with
  // it; a connection that NTLM or Kerberos authenticated needs nothing.
  void startLeg(const ProxyAuthOptions& options, const ProxySpec& parent, const ConnectionPool::Key& key);
  // The first exchange got an answer other than 407: the scheme it started
  // with, if any, worked. Returns the record's scheme; none when the
  // scheme failed after all (a Kerberos parent that could not prove
  // itself), which the record and the status then say, and the caller
  // answers the client.
  std::optional<AuthType::Enum> firstLegAnswered(const ProxyAuthOptions& options, const ProxySpec& parent);
  // The Digest credentials that answered the parent on this leg's
  // connection; null when Digest did not.
  const std::shared_ptr<Poco::Net::HTTPDigestCredentials>& digest() const { return _digest; }

  // REQUIRES: the exchange's response is a 407 from `parent`.
  // Tries the schemes that it offers and `options` enables until one gets
  // an answer other than 407 (true; the answer waits in the exchange).
  // False when none does; the record and the status then say so, and the
  // caller answers the client.
  bool answer(const ProxyAuthOptions& options, const ProxySpec& parent);

 private:
  bool authorizeBasic(const ProxyAuthOptions& options);
  bool authorizeDigest(const ProxyAuthOptions& options, const std::string& params);
  // Status, record and memory after no scheme got past the parent.
  void failed(const std::string& reasons, AuthType::Enum refused);
  // Status and memory after `method` got past the parent.
  void succeeded(const ProxyAuthOptions& options, const ProxySpec& parent, const std::string& method,
                 AuthType::Enum type, bool sendsPassword);

  ParentExchange& _exchange;
  ExchangeLog& _log;
  ServerContext& _context;
  AuthorizationSteps _steps;
  // The parent of the current leg, as the memory of schemes knows it.
  ConnectionPool::Key _key;
  // What the first leg started with, until the 407 to it is answered.
  AcceptedSchemes::Scheme _started = AcceptedSchemes::Scheme::None;
  // The guard's answer for the credentials, when the first leg asked it.
  std::optional<std::optional<CredentialGuard::Hold>> _admission;
  // The Digest credentials that answered the last challenge.
  std::shared_ptr<Poco::Net::HTTPDigestCredentials> _digest;
};

}  // namespace Tarnwick
