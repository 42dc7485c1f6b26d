// Stand-in for the parent-proxy authorisation until the schemes are built:
// every challenge counts as unanswerable.
#include "Core/RequestHandlerParentAuth.h"

namespace Tarnwick {

void RequestHandlerParentAuth::processRemoteProxyAuth() {
  dumpLine(1, "Failed to authorize at parent proxy.");
  _context->updateStatistics([](Statistics& s) { s.serverStatus = AuthFailing; });
  _requestInfo.set_auth_type(AuthType::UNKNOWN);
  sendResponseWithVerdict(503, RequestLogLevel::MISUSE) << "Failed to authorize at parent proxy.";
}

}  // namespace Tarnwick
