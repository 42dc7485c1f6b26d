#include "service/TWProxyAutoConfiguration.h"

#include <map>

#include "platform/MainLoop.h"

namespace Tarnwick {

namespace {

// Never destroyed: workers may still use them while the process exits.
struct PendingEvaluations {
  Mutex mutex;
  bool mainThreadHeld GUARDED_BY(mutex) = false;
  int64_t evaluationCounter GUARDED_BY(mutex) = 0;
  std::map<int64_t, std::shared_ptr<TWProxyAutoConfiguration>> evaluations GUARDED_BY(mutex);
};

PendingEvaluations& pending() {
  static PendingEvaluations* table = new PendingEvaluations;
  return *table;
}

std::shared_ptr<TWProxyAutoConfiguration> takePending(int64_t number) {
  PendingEvaluations& table = pending();
  MutexLock lock(table.mutex);
  auto it = table.evaluations.find(number);
  if (it == table.evaluations.end()) return nullptr;
  auto evaluation = std::move(it->second);
  table.evaluations.erase(it);
  return evaluation;
}

std::string waitText(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + " s";
  return std::to_string(wait.count()) + " ms";
}

PacOutcome failure(const std::string& text) {
  PacOutcome outcome;
  outcome.error = text;
  return outcome;
}

const char* const kHeldText = "the service is restarting; the PAC script cannot be run now";

}  // namespace

std::shared_ptr<TWProxyAutoConfiguration> TWProxyAutoConfiguration::create(PacEvaluationOptions options) {
  return std::shared_ptr<TWProxyAutoConfiguration>(new TWProxyAutoConfiguration(std::move(options)));
}

PacOutcome TWProxyAutoConfiguration::executeWithTargetURL(const std::string& targetURL,
                                                          const std::string& proxyAutoConfigurationURL,
                                                          std::chrono::milliseconds waitLimit) {
  if (targetURL.empty() || proxyAutoConfigurationURL.empty()) return failure("Invalid argument");

  int64_t number;
  {
    PendingEvaluations& table = pending();
    MutexLock lock(table.mutex);
    if (table.mainThreadHeld) return failure(kHeldText);
    number = ++table.evaluationCounter;
    table.evaluations[number] = shared_from_this();
  }

  const auto deadline = std::chrono::steady_clock::now() + waitLimit;
  PacEvaluationOptions options = _options;
  options.abandoned = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<std::atomic<bool>> abandoned = options.abandoned;
  MutexLock lock(_conditionMutex);
  // The condition's lock is held from here until the wait, so the result
  // cannot be delivered before we wait for it.
  MainLoop::postToMainThread([number, targetURL, proxyAutoConfigurationURL, options] {
    if (*options.abandoned) return;  // the requester gave up before it started
    bool started = startPacEvaluation(proxyAutoConfigurationURL, targetURL, options, [number](PacOutcome outcome) {
      proxyAutoConfigurationResultCallback(number, std::move(outcome));
    });
    if (!started) proxyAutoConfigurationResultCallback(number, failure("PAC Error"));
  });
  while (!_outcome && _condition.waitUntil(_conditionMutex, deadline)) {
  }
  if (!_outcome) {
    // Nobody waits any more: the evaluation is dropped where it stands (not
    // started, or stopped at its next check), and a late result finds no
    // entry.
    *abandoned = true;
    lock.unlock();
    takePending(number);
    lock.lock();
    if (!_outcome)
      return failure("the PAC script gave no answer within " + waitText(waitLimit) + "; its evaluation is dropped");
  }
  // An outcome given while the main thread was held leaves the evaluation
  // unstarted: it must not start later for nobody.
  *abandoned = true;
  return std::move(*_outcome);
}

void TWProxyAutoConfiguration::proxyAutoConfigurationResultCallback(int64_t number, PacOutcome outcome) {
  std::shared_ptr<TWProxyAutoConfiguration> evaluation = takePending(number);
  if (!evaluation) return;
  MutexLock lock(evaluation->_conditionMutex);
  evaluation->_outcome = std::move(outcome);
  evaluation->_condition.notifyAll();
}

void TWProxyAutoConfiguration::setMainThreadHeld(bool held) {
  std::vector<int64_t> waiting;
  {
    PendingEvaluations& table = pending();
    MutexLock lock(table.mutex);
    table.mainThreadHeld = held;
    if (held) {
      for (const auto& entry : table.evaluations) waiting.push_back(entry.first);
    }
  }
  for (const int64_t number : waiting) proxyAutoConfigurationResultCallback(number, failure(kHeldText));
}

int64_t TWProxyAutoConfiguration::evaluationCount() {
  MutexLock lock(pending().mutex);
  return pending().evaluationCounter;
}

size_t TWProxyAutoConfiguration::pendingCount() {
  MutexLock lock(pending().mutex);
  return pending().evaluations.size();
}

}  // namespace Tarnwick
