#include "platform/status/ServerStatus.h"

namespace Tarnwick {

std::optional<ServerStatus> serverStatusFromCode(int64_t code) {
  if (code < Unknown || code > ConnectingDirectly) return std::nullopt;
  return static_cast<ServerStatus>(code);
}

}  // namespace Tarnwick
