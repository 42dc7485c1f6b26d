// The standard PAC helper functions written in JavaScript; dnsResolve,
// myIpAddress and shExpMatch come from C++ (PacInterpreter.cpp).
#pragma once

namespace Tarnwick {

extern const char kPacHelperScript[];

}  // namespace Tarnwick
