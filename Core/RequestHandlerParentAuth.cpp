#include "Core/RequestHandlerParentAuth.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <sstream>

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

#include "Core/AbortRegistry.h"
#include "Core/HopByHop.h"
#include "Core/MessageFraming.h"
#include "Core/MessageHead.h"
#include "Core/ProxyChallenge.h"
#include "platform/net/PortNumber.h"

namespace Tarnwick {

namespace {

const char kUnaskedUpgradeText[] = "The server switched protocols, which the request did not ask for.";

uint16_t checkedPort(uint32_t port) {
  if (!isPortNumber(port)) {
    throw Poco::InvalidArgumentException(Poco::format("Parent proxy port %u is out of range", port));
  }
  return static_cast<uint16_t>(port);
}

}  // namespace

RequestHandlerParentAuth::RequestHandlerParentAuth(std::shared_ptr<ServerContext> context,
                                                   std::shared_ptr<const Settings> settings)
    : RequestHandlerBase(std::move(context), std::move(settings)),
      _exchange(log()),
      _proxyAuth(_exchange, log(), this->context()) {}

Poco::Timespan RequestHandlerParentAuth::sessionTimeout() const {
  // Whole seconds, at least one: a zero timeout would mean "wait forever"
  // to some calls and "fail at once" to others.
  double seconds = settings().server().http_session_timeout();
  if (!(seconds >= 1)) seconds = 1;
  seconds = std::min(std::floor(seconds), static_cast<double>(INT_MAX));
  return Poco::Timespan(static_cast<long>(seconds), 0);
}

ResponseRelay RequestHandlerParentAuth::relay() {
  return ResponseRelay(_exchange, client(), abortRegistry(), sessionTimeout());
}

void RequestHandlerParentAuth::startParentLeg(const Candidate& candidate) {
  _exchange.prepare(sessionTimeout());
  _exchange.buildRequest(clientRequest(), target(), true);
  const uint16_t port = checkedPort(candidate.spec.port());
  dumpFormattedLine(1, "Forwarding request to parent proxy %s:%d.", candidate.spec.host(), static_cast<int>(port));
  record().set_parent_proxy_type(ProxyType::HTTP);
  record().set_parent_proxy_address(candidate.spec.host());
  record().set_parent_proxy_port(port);
  _exchange.setPeer(candidate.spec.host(), port);
  // The request has no Connection field of its own (it is hop-by-hop).
  _exchange.request().add(Poco::Net::HTTPMessage::CONNECTION, Poco::Net::HTTPMessage::CONNECTION_KEEP_ALIVE);
  useKeptConnection(candidate);
  _proxyAuth.startLeg(authOptions(), candidate.spec, _poolKey);
}

void RequestHandlerParentAuth::useKeptConnection(const Candidate& candidate) {
  _poolKey.host = _exchange.session().getHost();
  _poolKey.port = _exchange.session().getPort();
  _poolKey.viaParent = candidate.viaParent;
  // Going direct no credentials are sent; through a parent a connection
  // may be bound to the user who authenticated on it.
  _poolKey.credentials = candidate.viaParent ? ConnectionPool::credentialsOf(authOptions()) : std::string();
  _poolKey.settings = &settings();
  if (!candidate.viaParent) {
    _exchange.useKeptConnection(context().connectionPool(), _poolKey);
    return;
  }
  // Sent again on a new connection, the request starts as any does on one
  // to this parent: with the remembered scheme's first leg, which the kept
  // connection's handshake had made needless. The candidate outlives the
  // leg's exchanges.
  _exchange.useKeptConnection(context().connectionPool(), _poolKey,
                              [this, spec = &candidate.spec] { _proxyAuth.startLeg(authOptions(), *spec, _poolKey); });
}

void RequestHandlerParentAuth::keepConnection() {
  const AuthType::Enum scheme = record().auth_type();
  ConnectionPool::Authentication authentication;
  if (scheme == AuthType::NTLM || scheme == AuthType::KERBEROS) {
    authentication.boundBy = scheme;
    authentication.principal = record().auth_principal();
  }
  // Digest credentials stay with the connection whose challenge they answer.
  authentication.digest = scheme == AuthType::DIGEST ? _proxyAuth.digest() : _exchange.keptAuthentication().digest;
  _exchange.keepConnection(context().connectionPool(), _poolKey, std::move(authentication));
}

void RequestHandlerParentAuth::sendFirstExchange(const Candidate& candidate) {
  try {
    _exchange.sendAndReceive();
  } catch (const Poco::Exception& e) {
    if (dynamic_cast<const BodyStoreException*>(&e) != nullptr) {
      // No folder takes the body: every large upload fails until one does.
      context().noteBodyStoreFailed(e.displayText());
      throw;
    }
    if (_exchange.clientBodyFailed()) throw;  // the client's failure says nothing about the peer
    if (candidate.viaParent)
      context().noteParentUnreachable(e.displayText());
    else
      context().noteDirectFailed(candidate.plannedRouteFailed, e.displayText());
    throw;
  }
}

void RequestHandlerParentAuth::finishParentLeg(const Candidate& candidate) {
  if (!isProxyAuthRequired(_exchange.response())) {
    const std::optional<AuthType::Enum> started = _proxyAuth.firstLegAnswered(authOptions(), candidate.spec);
    if (!started) {
      sendResponseWithVerdict(503, RequestLogLevel::MISUSE) << ParentProxyAuth::kFailedToAuthorize;
      return;
    }
    AuthType::Enum used = *started;
    const ConnectionPool::Authentication& kept = _exchange.keptAuthentication();
    if (used == AuthType::NONE && kept.bound()) {
      // Signed in by the handshake that bound the kept connection: the
      // record says so, as it did for the request that made it.
      used = kept.boundBy;
      record().set_auth_principal(kept.principal);
    }
    record().set_auth_type(used);
    context().noteParentAnswered();
    refuseUnaskedUpgrade();
    return;
  }
  std::ostringstream first407;
  _exchange.response().write(first407);
  try {
    processRemoteProxyAuth(candidate);
  } catch (const Poco::IOException& e) {
    dumpFormattedLine(1, "Lost keepalive connection (%s), reconnecting.", e.displayText());
    _exchange.dropConnection();
    _exchange.response().clear();
    std::istringstream kept(first407.str());
    _exchange.response().read(kept);
    processRemoteProxyAuth(candidate);
  }
  refuseUnaskedUpgrade();
}

void RequestHandlerParentAuth::refuseUnaskedUpgrade() {
  if (clientResponseSent() || statusCode(_exchange.response()) != Poco::Net::HTTPResponse::HTTP_SWITCHING_PROTOCOLS)
    return;
  // Upgrade is never forwarded, so no request asked for this: what follows
  // on the connection is no HTTP that could be relayed.
  dumpLine(1, kUnaskedUpgradeText);
  _exchange.dropConnection();
  sendResponseWithVerdict(502, RequestLogLevel::COMMUNICATION_FAILURE) << kUnaskedUpgradeText;
}

void RequestHandlerParentAuth::processRemoteProxyAuth(const Candidate& candidate) {
  if (_proxyAuth.answer(authOptions(), candidate.spec)) return;
  sendResponseWithVerdict(503, RequestLogLevel::MISUSE) << ParentProxyAuth::kFailedToAuthorize;
}

void RequestHandlerParentAuth::beforeAnswer() {
  try {
    _exchange.finishClientBody();
  } catch (const Poco::Exception& e) {
    // The client broke off its body; the answer is sent all the same.
    dumpFormattedLine(1, "%s.", e.displayText());
  }
}

}  // namespace Tarnwick
