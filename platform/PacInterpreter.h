// Runs a PAC script in Duktape: one fresh heap per call, bounded in memory
// and in time, with the standard PAC helper functions defined before the
// script. The target reaches the script only as the arguments of
// FindProxyForURL(url, host), never as script text.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

namespace Tarnwick {

struct PacLimits {
  size_t memoryBytes = 32u << 20;
  // Also bounds regular-expression matching, which runs inside one call.
  std::chrono::milliseconds runTime{5000};
  // A real answer names a few proxies in well under a kilobyte; a larger
  // text is refused whole rather than cut inside an entry.
  size_t maxResultBytes = 64u << 10;
  // Once true, the script is stopped at its next check (nobody waits for
  // its answer any more). May be null.
  const std::atomic<bool>* abandoned = nullptr;
};

// The text that FindProxyForURL(url, host) returns. Throws PacException when
// the script does not compile, throws, defines no FindProxyForURL, returns
// something other than a text, exceeds `limits` or is abandoned.
std::string runFindProxyForURL(const std::string& script, const std::string& url, const std::string& host,
                               const PacLimits& limits = {});

// Shell-expression match of the PAC function shExpMatch: "*" matches any
// run of characters, "?" any one character, everything else itself.
bool shellExpressionMatches(const std::string& text, const std::string& pattern);

}  // namespace Tarnwick
