// The service's status codes: the engine sets them, the service sends them
// as "ServerStatus" in its status report, the settings window shows them.
// One enum for all three, at the bottom so that each may include it; the
// numbers are those of the report.
#pragma once

#include <cstdint>
#include <optional>

namespace Tarnwick {

enum ServerStatus : int {
  Unknown = 0,
  Stopped = 1,
  BindFailed = 2,
  NoRequests = 3,
  PACDownloadProblem = 4,
  PACExecuteProblem = 5,
  ConnectionFailing = 6,
  AuthFailing = 7,
  WorkingWell = 8,
  Restarting = 9,
  ConnectingDirectly = 10,
};

// The status of a reported code; nothing for a number that is none.
std::optional<ServerStatus> serverStatusFromCode(int64_t code);

}  // namespace Tarnwick
