#include "Core/RequestHandlerDefault.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/String.h>

#include "Core/AbortRegistry.h"
#include "Core/HopByHop.h"
#include "Core/MessageFraming.h"
#include "Core/MessageHead.h"
#include "Core/ProxyChallenge.h"

namespace Tarnwick {

namespace {

const char kTransparentProxyText[] =
    "Web server returns HTTP/407, is a transparent proxy in the way? Request denied for security reasons.";
const char kNoTlsText[] =
    "Tarnwick does not speak TLS to web servers: an https:// URI goes through a tunnel (CONNECT), not as a "
    "plain request.";
const char kOrigin407Body[] =
    "The web server returns HTTP/407 (possibly transparent proxy?). That error can not be returned to the user "
    "for security reasons.";

RequestLogLevel_Enum resultTypeFor(int status) {
  if (status >= 500) return RequestLogLevel::HTTP_5xx;
  if (status >= 400) return RequestLogLevel::HTTP_4xx;
  if (status >= 300) return RequestLogLevel::HTTP_3xx;
  return RequestLogLevel::HTTP_OK;
}

}  // namespace

void RequestHandlerDefault::tryCandidate(const Candidate& candidate) {
  dumpLine(0, "Using default HTTP request handler.");
  if (clientResponseSent()) return;
  if (exchange().bodySent() && !isIdempotentMethod(clientRequest().getMethod())) {
    // The previous candidate may have acted on it already.
    dumpLine(1, "Not sending the request again: its body has already gone to another candidate.");
    return;
  }
  forwardRequestToRemote(candidate);
  if (clientResponseSent()) return;
  relayParentResponse();
}

void RequestHandlerDefault::forwardRequestToRemote(const Candidate& candidate) {
  try {
    // Only a parent's 407 or another candidate sends the body again, and
    // another candidate only when the method may be repeated.
    const bool replayable = candidate.viaParent ||
                            (candidate.parentFollows && isIdempotentMethod(clientRequest().getMethod()));
    exchange().startClientBody(client(), replayable, context().bodyPace());
  } catch (const MalformedMessageException& e) {
    refuseMalformedRequest(400, e.message());
    return;
  }
  if (candidate.viaParent) {
    startParentLeg(candidate);
  } else if (!startDirectLeg(candidate)) {
    return;
  }

  AbortRegistration registration(abortRegistry(), exchange().session().socket());
  try {
    sendFirstExchange(candidate);
  } catch (const MalformedMessageException& e) {
    // The client broke off its body, which says nothing about the peer.
    // The peer has part of the body; its connection is reset with the
    // handler, before the body could look complete.
    if (!exchange().clientBodyFailed()) throw;
    refuseMalformedRequest(400, e.message());
    return;
  }
  if (candidate.viaParent)
    finishParentLeg(candidate);
  else
    finishDirectLeg(candidate);
}

bool RequestHandlerDefault::startDirectLeg(const Candidate& candidate) {
  exchange().prepare(sessionTimeout());
  exchange().buildRequest(clientRequest(), target(), false);
  const Poco::URI& uri = target();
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
    return false;
  }
  exchange().setPeer(uri.getHost(), uri.getPort());
  useKeptConnection(candidate);
  return true;
}

void RequestHandlerDefault::finishDirectLeg(const Candidate& candidate) {
  if (!isProxyAuthRequired(exchange().response())) {
    record().set_auth_type(AuthType::NONE);
    context().noteDirect(candidate.plannedRouteFailed);
    refuseUnaskedUpgrade();
    return;
  }
  dumpLine(1, "The web server returns HTTP/407. Spoofing?");
  context().noteOriginAskedForCredentials(kTransparentProxyText);
  record().set_auth_type(AuthType::NONE);
  sendResponseWithVerdict(503, RequestLogLevel::COMMUNICATION_FAILURE) << kOrigin407Body;
}

void RequestHandlerDefault::relayParentResponse() {
  exchange().finishClientBody();
  const int status = statusCode(exchange().response());
  record().set_http_status(status);
  record().set_result_type(resultTypeFor(status));
  ResponseRelay relay = this->relay();
  relay.prepareHead();
  // The record goes out once the body is through, so that a transfer that
  // broke off is recorded as broken and not as the parent's status. The
  // connection is kept as soon as the answer has been read from it.
  try {
    relay.relayBody([this] { keepConnection(); });
  } catch (const Poco::Exception& e) {
    dumpFormattedLine(1, "The response body was cut off: %s.", e.displayText());
    record().set_result_type(RequestLogLevel::COMMUNICATION_FAILURE);
    dumpLog();
    throw;
  }
  dumpLog();
}

}  // namespace Tarnwick
