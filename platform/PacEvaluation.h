// One PAC evaluation for one target URL, started from the main loop: the
// script is fetched and run by a few worker threads away from the main loop
// (so a slow server or a looping script never stalls it), and the outcome
// comes back on the main loop. The engine's view of the result is made from it by the service.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/PacFetcher.h"
#include "platform/PacInterpreter.h"
#include "platform/PacResult.h"

namespace Tarnwick {

struct PacOutcome {
  std::vector<PacProxyEntry> entries;  // in the order the script gave them
  std::vector<std::string> malformed;  // entries that could not be read
  std::optional<std::string> error;    // set when fetching or running failed
};

struct PacEvaluationOptions {
  PacFetchOptions fetch;
  PacLimits limits;
  // Set by the requester once it no longer waits for the outcome: an
  // evaluation not yet started is then never run, a running one stops its
  // fetch or its script at the next check. May be null.
  std::shared_ptr<std::atomic<bool>> abandoned;
};

// Fetches `pacURL`, runs FindProxyForURL(targetURL, host of targetURL) and
// calls `completion` once, on the main loop, with the outcome. False when
// the evaluation could not be started; `completion` is then never called.
bool startPacEvaluation(const std::string& pacURL, const std::string& targetURL, const PacEvaluationOptions& options,
                        std::function<void(PacOutcome)> completion);

// The same work done on the calling thread.
PacOutcome evaluatePac(const std::string& pacURL, const std::string& targetURL, const PacEvaluationOptions& options);

}  // namespace Tarnwick
