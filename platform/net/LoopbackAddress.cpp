#include "platform/net/LoopbackAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace Tarnwick {

bool isLoopbackListenerAddress(std::string host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.find(':') == std::string::npos) {
    // The forms a connect accepts ("127.1" and the like), as Poco parses them.
    in_addr v4{};
    if (host.empty() || ::inet_aton(host.c_str(), &v4) == 0) return false;
    const uint32_t address = ntohl(v4.s_addr);
    return address >> 24 == 127 || address == 0;
  }
  // A zone ("::1%lo") does not change which machine the address names.
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.substr(0, host.find('%')).c_str(), &v6) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6) ||
         (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

}  // namespace Tarnwick
