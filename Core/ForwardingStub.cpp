// Placeholder until the forwarding handlers exist: every candidate is
// answered with 501 so the road of a request can be exercised end to end.
#include "Core/RequestHandlerParentAuth.h"

namespace Tarnwick {

void RequestHandlerDefault::tryCandidate() {
  sendResponseWithVerdict(501, RequestLogLevel::COMMUNICATION_FAILURE) << "not forwarding yet";
}

void RequestHandlerConnect::tryCandidate() {
  sendResponseWithVerdict(501, RequestLogLevel::COMMUNICATION_FAILURE) << "not forwarding yet";
}

}  // namespace Tarnwick
