// The least pace of a request body once it has begun, as servers hold
// uploads to one (a grace, then a minimum rate): a body trickled a byte at a
// time would otherwise hold its worker, its slot and its upstream
// connection for as long as the client likes, every byte renewing the
// read timeout.
#pragma once

#include <cstddef>

#include <Poco/Timespan.h>

namespace Tarnwick {

struct BodyPace {
  // The wait the engine grants at the start, and the most it lets a client
  // save up by sending fast: 20 s, as Apache's mod_reqtimeout, so that a body that
  // started fast and then trickles ends as soon as one that trickles from
  // the start.
  Poco::Timespan grace{20, 0};
  // Each byte received buys this much more waiting: at 500 bytes/s even a
  // link of a few kbit/s keeps its upload, while a trickle of a byte a
  // second ends within about the grace.
  size_t minBytesPerSecond = 500;
};

}  // namespace Tarnwick
