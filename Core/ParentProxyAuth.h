// Answering a parent proxy's 407: the challenge summary, the order in which
// the schemes are tried (Negotiate, NTLM, Digest, Basic), and the Basic and
// Digest steps. The connection-bound steps are AuthorizationSteps.
#pragma once

#include <string>

#include "Core/AuthorizationSteps.h"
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

  // REQUIRES: the exchange's response is a 407 from `parent`.
  // Tries the schemes that it offers and `options` enables until one gets
  // an answer other than 407 (true; the answer waits in the exchange).
  // False when none does; the record and the status then say so, and the
  // caller answers the client.
  bool answer(const ProxyAuthOptions& options, const ProxySpec& parent);

 private:
  bool authorizeBasic(const ProxyAuthOptions& options);
  bool authorizeDigest(const ProxyAuthOptions& options, const std::string& params);

  ParentExchange& _exchange;
  ExchangeLog& _log;
  ServerContext& _context;
  AuthorizationSteps _steps;
};

}  // namespace Tarnwick
