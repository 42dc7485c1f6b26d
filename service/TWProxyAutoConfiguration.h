// One PAC evaluation asked for by an engine worker. The worker registers it
// under the next number in a table of pending evaluations, the main loop
// starts it, and the worker waits on the evaluation's own condition until the
// result is delivered by number (at most kPacWaitLimit; the entry is then
// removed and the evaluation counts as failed).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/PacEvaluation.h"
#include "platform/sync/CondVar.h"
#include "platform/sync/Mutex.h"

namespace Tarnwick {

inline constexpr std::chrono::seconds kPacWaitLimit{30};

class TWProxyAutoConfiguration : public std::enable_shared_from_this<TWProxyAutoConfiguration> {
 public:
  static std::shared_ptr<TWProxyAutoConfiguration> create(PacEvaluationOptions options = {});

  // The outcome for `targetURL`; its error is set when the evaluation failed,
  // could not start ("PAC Error") or did not finish within `waitLimit`.
  // REQUIRES: not on the main thread (the main loop delivers the result).
  PacOutcome executeWithTargetURL(const std::string& targetURL, const std::string& proxyAutoConfigurationURL,
                                  std::chrono::milliseconds waitLimit = kPacWaitLimit);

  // Delivers the outcome of evaluation `number` to its waiting worker; an
  // unknown number (expired, never started) is ignored. Main loop only.
  static void proxyAutoConfigurationResultCallback(int64_t number, PacOutcome outcome);

  // While the main thread is held (a restart of the engine waits there for
  // the requests in progress), no evaluation can run: the pending waits end
  // at once with a failure, and new ones fail at once, instead of holding
  // the restart until their limit. Main loop only.
  static void setMainThreadHeld(bool held);

  // Evaluations started so far and those still waiting (for tests and logs).
  static int64_t evaluationCount();
  static size_t pendingCount();

 private:
  explicit TWProxyAutoConfiguration(PacEvaluationOptions options) : _options(std::move(options)) {}

  const PacEvaluationOptions _options;
  Mutex _conditionMutex;
  CondVar _condition;
  std::optional<PacOutcome> _outcome GUARDED_BY(_conditionMutex);
};

}  // namespace Tarnwick
