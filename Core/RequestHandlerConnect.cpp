#include "Core/RequestHandlerConnect.h"

#include <Poco/Net/NetException.h>

#include "Core/AbortRegistry.h"
#include "Core/ClientSession.h"
#include "Core/MessageHead.h"
#include "Core/Tunnel.h"

namespace Tarnwick {

void RequestHandlerConnect::tryCandidate(const Candidate& candidate) {
  dumpLine(0, "Using CONNECT method handler.");
  if (clientResponseSent()) return;

  Poco::Net::StreamSocket upstream;
  Poco::Buffer<char> fromParent(0);
  const bool opened = candidate.viaParent ? openThroughParent(candidate, upstream, fromParent)
                                          : openDirect(candidate, upstream);
  if (!opened) return;
  dumpLine(1, "Connection established.");
  if (!candidate.viaParent) context().noteDirect(candidate.plannedRouteFailed);

  Poco::Net::HTTPServerResponse& out = clientResponse();
  out.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_OK, "OK");
  out.setKeepAlive(false);
  std::ostream& head = out.send();
  head.flush();
  record().set_result_type(RequestLogLevel::HTTP_OK);
  record().set_http_status(200);
  dumpLine(1, "This request is now dumped; traffic forwarding continues in background.");
  dumpLog();
  if (!head.good()) return;  // the client is gone; nothing to relay

  // Bytes the client sent right behind its CONNECT head are tunnel data.
  Poco::Buffer<char> fromClient(0);
  client().session.drainBuffer(fromClient);
  Tunnel tunnel(client().request.detachSocket(), upstream, context().tunnelIdleLimit());
  tunnel.queueToUpstream(fromClient.begin(), fromClient.size());
  tunnel.queueToClient(fromParent.begin(), fromParent.size());
  AbortRegistration clientRegistration(abortRegistry(), tunnel.client());
  AbortRegistration upstreamRegistration(abortRegistry(), tunnel.upstream());
  // A quiet tunnel may give its slot to a newcomer, as an idle connection
  // does: browsers keep tunnels open that they may never use again.
  struct QuietWatch {
    ConnectionTable* table;
    ConnectionTable::Handle slot;
    ~QuietWatch() {
      if (table) table->watchTunnel(slot, nullptr);
    }
  };
  const QuietWatch watch{client().session.table(), client().session.slot()};
  if (watch.table) watch.table->watchTunnel(watch.slot, [&tunnel] { return tunnel.quietSince(); });
  tunnel.run();
}

bool RequestHandlerConnect::openThroughParent(const Candidate& candidate, Poco::Net::StreamSocket& upstream,
                                              Poco::Buffer<char>& early) {
  startParentLeg(candidate);
  {
    AbortRegistration registration(abortRegistry(), exchange().session().socket());
    sendFirstExchange(candidate);
    finishParentLeg(candidate);
  }
  if (clientResponseSent()) return false;
  if (statusCode(exchange().response()) != Poco::Net::HTTPResponse::HTTP_OK) {
    dumpLine(1, "Parent proxy has denied request.");
    record().set_result_type(RequestLogLevel::COMMUNICATION_FAILURE);
    record().set_http_status(statusCode(exchange().response()));
    ResponseRelay relay = this->relay();
    relay.prepareHead();
    relay.relayBody();
    return false;
  }
  // Whatever the parent sent after its 200 belongs to the tunnel.
  exchange().session().drainBuffer(early);
  upstream = exchange().session().detachSocket();
  return true;
}

bool RequestHandlerConnect::openDirect(const Candidate& candidate, Poco::Net::StreamSocket& upstream) {
  dumpFormattedLine(1, "Connecting directly to %s:%d.", targetHost(), static_cast<int>(targetPort()));
  try {
    upstream = connectToHost(targetHost(), targetPort(), sessionTimeout());
    return true;
  } catch (const Poco::Exception& e) {
    const std::string text = e.displayText();
    dumpFormattedLine(1, "%s", text);
    context().noteDirectFailed(candidate.plannedRouteFailed, text);
    sendResponseWithVerdict(503, RequestLogLevel::COMMUNICATION_FAILURE) << afterParentFailure(text);
    return false;
  }
}

}  // namespace Tarnwick
