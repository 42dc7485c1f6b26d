// Whether an address text, as a host of a URL or a proxy entry gives it,
// names a listener on this machine: the loopback ranges (127/8, ::1, and
// 127/8 mapped into IPv6), and the unspecified addresses 0.0.0.0 and ::,
// which Linux connects to the loopback. Names (localhost and the like) are
// not resolved here.
#pragma once

#include <string>

namespace Tarnwick {

// `host` may be an IPv6 address in brackets, as in "[::1]".
bool isLoopbackListenerAddress(std::string host);

}  // namespace Tarnwick
