// The text that FindProxyForURL returns, such as "PROXY p:8080; DIRECT",
// taken apart into its entries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Tarnwick {

struct PacProxyEntry {
  std::string type;   // the entry's keyword in capitals: "PROXY", "HTTP", "DIRECT", "SOCKS", ...
  std::string host;   // empty for DIRECT
  uint16_t port = 0;  // the default of the kind when absent (80 for PROXY and HTTP)
};

// The entries in their order. An entry that cannot be read (no host, a bad
// port, stray words) is left out and its text appended to `malformed`.
std::vector<PacProxyEntry> parsePacResult(const std::string& text, std::vector<std::string>* malformed);

}  // namespace Tarnwick
