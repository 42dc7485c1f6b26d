// The handler of CONNECT: a tunnel to the target, opened through the
// candidate parent proxy (its 200 to a CONNECT of our own, after any 407 was
// answered) or straight to the target, then relayed both ways.
#pragma once

#include <Poco/Buffer.h>
#include <Poco/Net/StreamSocket.h>

#include "Core/RequestHandlerParentAuth.h"

namespace Tarnwick {

class RequestHandlerConnect : public RequestHandlerParentAuth {
 public:
  using RequestHandlerParentAuth::RequestHandlerParentAuth;
  void tryCandidate(const Candidate& candidate) override;

 private:
  // The tunnel's upstream through the parent, with the bytes the parent
  // sent behind its 200 in `early`; false when the client has been answered
  // (the parent's refusal relayed, or a verdict).
  bool openThroughParent(const Candidate& candidate, Poco::Net::StreamSocket& upstream, Poco::Buffer<char>& early);
  // The tunnel's upstream straight to the target; false when the client
  // has been answered with the failure.
  bool openDirect(const Candidate& candidate, Poco::Net::StreamSocket& upstream);
};

}  // namespace Tarnwick
