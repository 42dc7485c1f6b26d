// Adds the leg to the parent proxy or origin server (a ParentExchange: one
// request head with its stored body per exchange) and the answer to a
// parent's 407 (ParentProxyAuth), shared by plain requests and tunnels.
#pragma once

#include <Poco/Timespan.h>

#include "Core/ParentExchange.h"
#include "Core/ParentProxyAuth.h"
#include "Core/RequestHandlerBase.h"
#include "Core/ResponseRelay.h"

namespace Tarnwick {

class RequestHandlerParentAuth : public RequestHandlerBase {
 public:
  RequestHandlerParentAuth(std::shared_ptr<ServerContext> context, std::shared_ptr<const Settings> settings);

 protected:
  // Starts the leg of `candidate` (a parent): the request built from the
  // client's head, pointed at the parent, the record's routing fields set.
  void startParentLeg(const Candidate& candidate);
  // The first exchange of the leg; a failure of the peer sets the status
  // before it is raised again.
  void sendFirstExchange(const Candidate& candidate);
  // After the first exchange through a parent: a 407 is answered, and on
  // return either the exchange holds the parent's final answer with the
  // client response unsent, or a verdict has been sent.
  void finishParentLeg(const Candidate& candidate);
  // The connection, send and receive timeout of every session and connect.
  Poco::Timespan sessionTimeout() const;

  // The client's body is read whole first.
  void beforeAnswer() override;

  ParentExchange& exchange() { return _exchange; }
  ResponseRelay relay();
  // Answers 502 in place of a 101 that no request asked for.
  void refuseUnaskedUpgrade();
  // After setPeer: the leg carries on over a connection kept for its peer,
  // if there is one.
  void useKeptConnection(const Candidate& candidate);
  // After the answer was relayed whole: its connection is kept for the
  // next request to the same peer, when it can carry one.
  void keepConnection();

 private:
  // REQUIRES: the exchange's response is a 407 from the candidate's parent.
  void processRemoteProxyAuth(const Candidate& candidate);

  ParentExchange _exchange;
  ParentProxyAuth _proxyAuth;
  // The pool's key of the current leg's peer.
  ConnectionPool::Key _poolKey;
};

}  // namespace Tarnwick
