// The one exception of PAC fetching and execution; its message is the text
// shown to the user ("Error when executing PAC script: <message>").
#pragma once

#include <Poco/Exception.h>

namespace Tarnwick {

POCO_DECLARE_EXCEPTION(, PacException, Poco::RuntimeException)

// Why an evaluation stopped when its requester had given up on it.
inline constexpr char kPacAbandonedText[] = "the evaluation was dropped: nobody waits for its answer any more";

}  // namespace Tarnwick
