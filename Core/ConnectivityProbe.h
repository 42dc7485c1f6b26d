// The self-test: one request for a host that cannot exist, sent through the
// engine's own port so that the ordinary request handling shows in the
// status whether the parent proxy is reachable and accepts us.
#pragma once

#include <cstdint>
#include <string>

namespace Tarnwick {

// Name of the header that marks the self-test request, and its value.
// Plain arrays: the detached probe may outlive every static object.
inline constexpr char kSelfTestHeader[] = "X-Tarnwick-What";
inline constexpr char kSelfTestHeaderValue[] =
    "Tarnwick is testing if the remote proxy is accessible and talks HTTP. This request is supposed to fail.";

// A fresh "%x%x%x%x.address.invalid" name from a generator seeded anew.
std::string randomProbeHost();

// Starts a detached thread that sends the probe through the proxy at
// proxyHost:proxyPort and ignores the answer; every failure ends it silently.
void startConnectivityProbe(const std::string& proxyHost, uint16_t proxyPort);

}  // namespace Tarnwick
