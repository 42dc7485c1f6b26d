// `TarnwickService --check [URL]`: one request through the route the
// settings choose, with the stored credentials, printing each step, so that
// a user can see whether the parent takes them without starting the proxy.
// The request goes through a private engine on an ephemeral loopback port
// (never the configured one), so it meets every rule and guard of a real
// request; what is printed is that request's masked record: no password or
// token ever reaches the output.
#pragma once

#include <optional>
#include <string>

namespace Tarnwick {

// Exit 0 when the target answered (for the default target, a host that
// cannot exist, when the parent answered); 1 otherwise, with the reason on
// stderr; 64 for a URL that is neither http:// nor https://.
int runRouteCheck(const std::optional<std::string>& url);

}  // namespace Tarnwick
