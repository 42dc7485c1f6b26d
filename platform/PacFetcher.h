// Fetches a PAC script: http and https over a direct connection (never
// through a proxy, never from Tarnwick's own port), or a local file:// path.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Tarnwick {

struct PacFetchOptions {
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds readTimeout{10000};
  // The whole fetch, redirects included: a server that sends a byte now and
  // then never runs into the read timeout. A connect and one full read
  // timeout fit in it, and with the script's run time it stays well inside
  // the 30 s that a request waits for its PAC answer.
  std::chrono::milliseconds totalTimeout{15000};
  size_t maxBytes = 4u << 20;
  int maxRedirects = 5;
  // Tarnwick's own listening port: a PAC URL on a loopback address with this
  // port is refused (the request would come back to us). 0 refuses nothing.
  uint16_t ownPort = 0;
  // Once true, the fetch is cut off (nobody waits for its script any more).
  // May be null.
  const std::atomic<bool>* abandoned = nullptr;
};

// The script's text. Throws PacException with a description of the failure;
// the description never contains the URL's user information.
std::string fetchPacScript(const std::string& url, const PacFetchOptions& options = {});

}  // namespace Tarnwick
