// The running service owns a well-known name on the session bus
// (org.tarnwick.Tarnwick.service, without queueing); others ask the bus
// whether that name has an owner and which process it is.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Tarnwick {

enum class BusNameClaim {
  Owned,   // this process owns the name now
  Taken,   // another process owns it
  NoBus,   // there is no session bus
  Failed,  // the bus refused or did not answer; `problem` says why
};

// Asks the bus for `name` without queueing and without replacing its owner.
BusNameClaim claimBusName(const std::string& name, std::string* problem = nullptr);

// The process id of the owner of `name`, or nothing when it has no owner.
// Waits for the bus (at most 5 s): not for a thread that must keep answering.
std::optional<uint32_t> busNameOwnerProcessId(const std::string& name);

// Follows the owner of `name` without ever waiting for the bus: `changed`
// runs on the main loop with the owner's process id whenever the owner
// changes (nothing: the name has no owner, or its process could not be
// asked for). Without a session bus it never runs. Destroying the watch
// stops it; `changed` is not called after that.
// REQUIRES: made and destroyed on the main thread.
class BusNameWatch {
 public:
  using Changed = std::function<void(std::optional<uint32_t> pid)>;
  BusNameWatch(const std::string& name, Changed changed);
  ~BusNameWatch();
  BusNameWatch(const BusNameWatch&) = delete;
  BusNameWatch& operator=(const BusNameWatch&) = delete;

  struct State;

 private:
  std::shared_ptr<State> _state;
  unsigned _watchId = 0;
};

}  // namespace Tarnwick
