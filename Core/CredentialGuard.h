// Holds back credentials that a parent proxy refused. Directory services
// lock an account after a few failed logons (often 3 to 10 in 30 minutes),
// and every request that a browser page makes would otherwise try the wrong
// password again, with each scheme the parent offers. After a refusal the
// same credentials (user, domain, password) go to that parent again only
// once a back-off has passed, and then with one request, whose answer
// decides the next wait; other credentials (a reload, the keyring, the
// window) are tried at once. The guard keeps no copy of a password: it
// knows credentials by their keyed digest (KeyedDigest.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "Core/Server.h"
#include "platform/sync/Mutex.h"

namespace Tarnwick {

class CredentialGuard {
 public:
  using Clock = std::chrono::steady_clock;

  // The first back-off, doubled with each refusal up to the longest: with
  // 5 minutes doubling to 30, a wrong password costs at most 3 failed
  // logons in any 30 minutes from the first (at 0, 5 and 15 minutes), then
  // one per half hour, which stays under the lockout thresholds that
  // directories use, while a refusal the parent gave by mistake (its
  // domain controller away for a moment) costs the user only minutes.
  static constexpr std::chrono::minutes kFirstBackOff{5};
  static constexpr std::chrono::minutes kLongestBackOff{30};

  CredentialGuard();
  CredentialGuard(const CredentialGuard&) = delete;
  CredentialGuard& operator=(const CredentialGuard&) = delete;

  struct Hold {
    // The scheme the parent refused, and when the credentials go again.
    std::string refusedScheme;
    Clock::time_point until;
  };

  // Whether `credentials` may go to `parent` now; empty when they may. Once
  // the back-off has passed, the first request to ask is let through and
  // the others are held until its answer is known (or the next back-off has
  // passed, should it never be told).
  std::optional<Hold> admit(const ProxySpec& parent, const ProxyAuthOptions& credentials,
                            Clock::time_point now = Clock::now());
  // The parent refused the credentials that `scheme` sent.
  void refused(const ProxySpec& parent, const ProxyAuthOptions& credentials, const std::string& scheme,
               Clock::time_point now = Clock::now());
  // The parent accepted them: nothing is held any more.
  void accepted(const ProxySpec& parent, const ProxyAuthOptions& credentials);

 private:
  struct Entry {
    std::string refusedScheme;
    Clock::time_point until;
    Clock::duration backOff{};
    // A request was let through after the back-off: only its refusal
    // doubles the back-off, not those of requests sent before the hold.
    bool probing = false;
  };
  // Parents and credentials a user has in a session are few; past this many
  // entries those whose back-off has passed are forgotten.
  static constexpr size_t kMostEntries = 64;

  static std::string keyOf(const ProxySpec& parent, const ProxyAuthOptions& credentials);

  Mutex _mutex;
  std::map<std::string, Entry> _entries GUARDED_BY(_mutex);
};

}  // namespace Tarnwick
