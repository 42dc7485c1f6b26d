#include "Core/CredentialGuard.h"

#include <algorithm>

#include "Core/KeyedDigest.h"

namespace Tarnwick {

CredentialGuard::CredentialGuard() = default;

std::string CredentialGuard::keyOf(const ProxySpec& parent, const ProxyAuthOptions& credentials) {
  return parent.host() + ":" + std::to_string(parent.port()) + " " +
         keyedDigest({credentials.username(), credentials.domain(), credentials.password()});
}

std::optional<CredentialGuard::Hold> CredentialGuard::admit(const ProxySpec& parent,
                                                            const ProxyAuthOptions& credentials,
                                                            Clock::time_point now) {
  const std::string key = keyOf(parent, credentials);
  MutexLock lock(_mutex);
  const auto it = _entries.find(key);
  if (it == _entries.end()) return std::nullopt;
  Entry& entry = it->second;
  if (now < entry.until) return Hold{entry.refusedScheme, entry.until};
  // This request tries them; the others wait for its answer.
  entry.until = now + entry.backOff;
  entry.probing = true;
  return std::nullopt;
}

void CredentialGuard::refused(const ProxySpec& parent, const ProxyAuthOptions& credentials, const std::string& scheme,
                              Clock::time_point now) {
  const std::string key = keyOf(parent, credentials);
  MutexLock lock(_mutex);
  if (_entries.size() >= kMostEntries) {
    for (auto it = _entries.begin(); it != _entries.end();) it = it->second.until <= now ? _entries.erase(it) : ++it;
  }
  auto [it, added] = _entries.try_emplace(key);
  Entry& entry = it->second;
  entry.refusedScheme = scheme;
  if (added) {
    entry.backOff = kFirstBackOff;
  } else if (entry.probing) {
    entry.backOff = std::min<Clock::duration>(entry.backOff * 2, kLongestBackOff);
    entry.probing = false;
  } else {
    return;  // one of the requests that went before the hold
  }
  entry.until = now + entry.backOff;
}

void CredentialGuard::accepted(const ProxySpec& parent, const ProxyAuthOptions& credentials) {
  const std::string key = keyOf(parent, credentials);
  MutexLock lock(_mutex);
  _entries.erase(key);
}

}  // namespace Tarnwick
