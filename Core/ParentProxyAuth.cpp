#include "Core/ParentProxyAuth.h"

#include <functional>

#include <Poco/Net/HTTPAuthenticationParams.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPDigestCredentials.h>

#include "Core/ExchangeLog.h"
#include "Core/ParentExchange.h"
#include "Core/ProxyChallenge.h"
#include "Core/ServerContext.h"

namespace Tarnwick {

namespace {

const std::string kSchemeDigest = "Digest";
const std::string kSchemeBasic = "Basic";

}  // namespace

const char ParentProxyAuth::kFailedToAuthorize[] = "Failed to authorize at parent proxy.";

bool ParentProxyAuth::answer(const ProxyAuthOptions& options, const ProxySpec& parent) {
  bool hasNegotiate = false;
  bool hasNtlm = false;
  bool hasBasic = false;
  std::string digestParams;
  forEachChallenge(_exchange.response(), [&](const std::string& value) {
    std::string params;
    if (matchChallenge(value, kSchemeNegotiate, params)) {
      hasNegotiate = true;
    } else if (matchChallenge(value, kSchemeNTLM, params)) {
      hasNtlm = true;
    } else if (matchChallenge(value, kSchemeDigest, params)) {
      if (!params.empty()) digestParams = params;
    } else if (matchChallenge(value, kSchemeBasic, params)) {
      hasBasic = true;
    }
    return true;
  });

  struct Step {
    bool usable;
    std::function<bool()> run;
    const char* method;
    AuthType::Enum type;
  };
  const Step steps[] = {
      {hasNegotiate && options.enable_kerberos(), [&] { return _steps.authorizeKerberos(options, parent); }, "Kerberos",
       AuthType::KERBEROS},
      {hasNtlm && options.enable_ntlm(), [&] { return _steps.authorizeNtlm(options); }, "NTLM", AuthType::NTLM},
      {!digestParams.empty() && options.enable_digest(), [&] { return authorizeDigest(options, digestParams); },
       "Digest", AuthType::DIGEST},
      {hasBasic && options.enable_basic(), [&] { return authorizeBasic(options); }, "Basic", AuthType::BASIC},
  };
  for (const Step& step : steps) {
    // A step that failed on an answer other than 407 (a parent that could not
    // prove itself) leaves nothing the next scheme could answer, and
    // repeating the request would deliver it twice.
    if (!isProxyAuthRequired(_exchange.response())) break;
    if (!step.usable) continue;
    if (_exchange.hasBody()) {
      // A parent that refused the request before reading all of its body
      // may never read the next request on that connection (squid does
      // not): each scheme starts on a fresh one.
      _exchange.dropConnection();
    }
    if (!step.run()) continue;
    const std::string method = step.method;
    _context.updateStatistics([&](Statistics& statistics) {
      statistics.lastSuccessfulAuthMethod = method;
      statistics.serverStatus = WorkingWell;
    });
    _log.record().set_auth_type(step.type);
    return true;
  }

  _log.line(1, kFailedToAuthorize);
  _context.updateStatistics([](Statistics& statistics) { statistics.serverStatus = AuthFailing; });
  _log.record().set_auth_type(AuthType::UNKNOWN);
  return false;
}

bool ParentProxyAuth::authorizeBasic(const ProxyAuthOptions& options) {
  if (!_steps.startPasswordStep(options, kSchemeBasic, "HTTP Basic")) return false;
  const Poco::Net::HTTPBasicCredentials credentials(options.username(), options.password());
  credentials.proxyAuthenticate(_exchange.request());
  _exchange.sendAndReceive();
  return !isProxyAuthRequired(_exchange.response());
}

bool ParentProxyAuth::authorizeDigest(const ProxyAuthOptions& options, const std::string& params) {
  if (!_steps.startPasswordStep(options, kSchemeDigest, "HTTP Digest")) return false;
  // The digest covers the request's URI exactly as it goes on the
  // request line: the session has no proxy of its own, so nothing rewrites it.
  Poco::Net::HTTPDigestCredentials credentials(options.username(), options.password());
  credentials.proxyAuthenticate(_exchange.request(), Poco::Net::HTTPAuthenticationParams(params));
  _exchange.sendAndReceive();
  return !isProxyAuthRequired(_exchange.response());
}

}  // namespace Tarnwick
