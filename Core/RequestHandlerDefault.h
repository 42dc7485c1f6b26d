// The handler of every method but CONNECT: the request forwarded to the
// candidate (a parent proxy or the origin server) with its body, and the
// final answer relayed to the client.
#pragma once

#include "Core/RequestHandlerParentAuth.h"

namespace Tarnwick {

class RequestHandlerDefault : public RequestHandlerParentAuth {
 public:
  using RequestHandlerParentAuth::RequestHandlerParentAuth;
  void tryCandidate(const Candidate& candidate) override;

 private:
  // On return either the exchange holds the final answer of the parent or
  // origin with the client response unsent, or a verdict has been sent.
  void forwardRequestToRemote(const Candidate& candidate);
  // Points the leg at the origin server; false when a verdict was sent.
  bool startDirectLeg(const Candidate& candidate);
  // After the first exchange with the origin: its 407 is refused.
  void finishDirectLeg(const Candidate& candidate);
  // Copies the exchange's response head to the client, sends it, relays the
  // body and delivers the record.
  void relayParentResponse();
};

}  // namespace Tarnwick
