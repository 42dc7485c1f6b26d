// The running service owns a well-known name on the session bus
// (org.tarnwick.Tarnwick.service, without queueing); others ask the bus
// whether that name has an owner and which process it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Tarnwick {

enum class BusNameClaim {
  Owned,      // this process owns the name now
  Taken,      // another process owns it
  NoBus,      // there is no session bus
  Failed,     // the bus refused or did not answer; `problem` says why
};

// Asks the bus for `name` without queueing and without replacing its owner.
BusNameClaim claimBusName(const std::string& name, std::string* problem = nullptr);

// The process id of the owner of `name`, or nothing when it has no owner.
std::optional<uint32_t> busNameOwnerProcessId(const std::string& name);

}  // namespace Tarnwick
