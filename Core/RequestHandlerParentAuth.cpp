#include "Core/RequestHandlerParentAuth.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <sstream>

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include "Core/AbortRegistry.h"
#include "Core/HopByHop.h"
#include "Core/MessageFraming.h"
#include "Core/MessageHead.h"
#include "platform/net/PortNumber.h"

namespace Tarnwick {

namespace {

const char kTransparentProxyText[] =
    "Web server returns HTTP/407, is a transparent proxy in the way? Request denied for security reasons.";
const char kNoTlsText[] =
    "Tarnwick does not speak TLS to web servers: an https:// URI goes through a tunnel (CONNECT), not as a "
    "plain request.";
const char kUnaskedUpgradeText[] = "The server switched protocols, which the request did not ask for.";
const char kOrigin407Body[] =
    "The web server returns HTTP/407 (possibly transparent proxy?). That error can not be returned to the user "
    "for security reasons.";

RequestLogLevel_Enum resultTypeFor(int status) {
  if (status >= 500) return RequestLogLevel::HTTP_5xx;
  if (status >= 400) return RequestLogLevel::HTTP_4xx;
  if (status >= 300) return RequestLogLevel::HTTP_3xx;
  return RequestLogLevel::HTTP_OK;
}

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
  return ResponseRelay(_exchange, clientRequest(), clientResponse(), abortRegistry(), sessionTimeout());
}

void RequestHandlerParentAuth::forwardRequestToRemote() {
  _exchange.prepare(sessionTimeout());
  try {
    // Only a parent's 407 or another candidate sends the body again, and
    // another candidate only when the method may be repeated.
    const bool replayable = viaParent() || (parentFollows() && isIdempotentMethod(clientRequest().getMethod()));
    _exchange.startClientBody(clientRequest(), replayable, context().bodyPace());
  } catch (const MalformedMessageException& e) {
    refuseMalformedRequest(400, e.message());
    return;
  }
  _exchange.buildRequest(clientRequest(), viaParent());
  if (viaParent()) {
    const uint16_t port = checkedPort(currentParent().port());
    dumpFormattedLine(1, "Forwarding request to parent proxy %s:%d.", currentParent().host(), static_cast<int>(port));
    record().set_parent_proxy_type(ProxyType::HTTP);
    record().set_parent_proxy_address(currentParent().host());
    record().set_parent_proxy_port(port);
    _exchange.setPeer(currentParent().host(), port);
    _exchange.request().setKeepAlive(true);
  } else {
    Poco::URI uri(clientRequest().getURI());
    dumpFormattedLine(1, "Connecting directly to %s:%d.", uri.getHost(), static_cast<int>(uri.getPort()));
    record().set_parent_proxy_type(ProxyType::NONE);
    if (uri.getHost().empty()) {
      throw Poco::Net::HostNotFoundException("The request target names no host");
    }
    if (Poco::icompare(uri.getScheme(), "https") == 0) {
      // Sent as it came, its cookies and tokens would cross the network in
      // the clear: Tarnwick speaks no TLS to web servers.
      dumpLine(1, kNoTlsText);
      sendResponseWithVerdict(501, RequestLogLevel::MISUSE) << kNoTlsText;
      return;
    }
    _exchange.setPeer(uri.getHost(), uri.getPort());
  }

  AbortRegistration registration(abortRegistry(), _exchange.session().socket());
  try {
    _exchange.sendAndReceive();
  } catch (const Poco::Exception& e) {
    if (dynamic_cast<const BodyStoreException*>(&e) != nullptr) {
      // No folder takes the body: every large upload fails until one does.
      context().noteBodyStoreFailed(e.displayText());
      throw;
    }
    if (_exchange.clientBodyFailed()) {
      // The client broke off its body, which says nothing about the peer.
      // The peer has part of the body; its connection is reset with the
      // handler, before the body could look complete.
      if (dynamic_cast<const MalformedMessageException*>(&e) == nullptr) throw;
      refuseMalformedRequest(400, e.message());
      return;
    }
    if (viaParent())
      context().noteParentUnreachable(e.displayText());
    else
      context().noteDirectFailed(plannedRouteFailed(), e.displayText());
    throw;
  }

  if (!isProxyAuthRequired(_exchange.response())) {
    record().set_auth_type(AuthType::NONE);
    if (viaParent())
      context().noteParentAnswered();
    else
      context().noteDirect(plannedRouteFailed());
    refuseUnaskedUpgrade();
    return;
  }
  if (!viaParent()) {
    dumpLine(1, "The web server returns HTTP/407. Spoofing?");
    context().noteOriginAskedForCredentials(kTransparentProxyText);
    record().set_auth_type(AuthType::NONE);
    sendResponseWithVerdict(503, RequestLogLevel::COMMUNICATION_FAILURE) << kOrigin407Body;
    return;
  }
  std::ostringstream first407;
  _exchange.response().write(first407);
  try {
    processRemoteProxyAuth();
  } catch (const Poco::IOException& e) {
    dumpFormattedLine(1, "Lost keepalive connection (%s), reconnecting.", e.displayText());
    _exchange.dropConnection();
    _exchange.response().clear();
    std::istringstream kept(first407.str());
    _exchange.response().read(kept);
    processRemoteProxyAuth();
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

void RequestHandlerParentAuth::processRemoteProxyAuth() {
  if (_proxyAuth.answer(authOptions(), currentParent())) return;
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

void RequestHandlerParentAuth::relayParentResponse() {
  _exchange.finishClientBody();
  const int status = statusCode(_exchange.response());
  record().set_http_status(status);
  record().set_result_type(resultTypeFor(status));
  ResponseRelay relay = this->relay();
  std::ostream& body = relay.sendHead();
  // The record goes out once the body is through, so that a transfer that
  // broke off is recorded as broken and not as the parent's status.
  try {
    relay.relayBody(body);
  } catch (const Poco::Exception& e) {
    dumpFormattedLine(1, "The response body was cut off: %s.", e.displayText());
    record().set_result_type(RequestLogLevel::COMMUNICATION_FAILURE);
    dumpLog();
    throw;
  }
  dumpLog();
}

void RequestHandlerDefault::tryCandidate() {
  dumpLine(0, "Using default HTTP request handler.");
  if (clientResponseSent()) return;
  if (exchange().bodySent() && !isIdempotentMethod(clientRequest().getMethod())) {
    // The previous candidate may have acted on it already.
    dumpLine(1, "Not sending the request again: its body has already gone to another candidate.");
    return;
  }
  forwardRequestToRemote();
  if (clientResponseSent()) return;
  relayParentResponse();
}

}  // namespace Tarnwick
