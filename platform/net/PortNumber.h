// What every part of Tarnwick accepts as a TCP port: a whole number from 1 to
// 65535. (0 is no port: a listener asked for it takes any free one.)
#pragma once

namespace Tarnwick {

constexpr long long kHighestPort = 65535;

constexpr bool isPortNumber(long long value) { return value >= 1 && value <= kHighestPort; }

}  // namespace Tarnwick
