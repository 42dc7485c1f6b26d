#include "platform/PacEvaluation.h"

#include <deque>
#include <system_error>
#include <thread>

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include "platform/MainLoop.h"
#include "platform/PacException.h"
#include "platform/sync/CondVar.h"
#include "platform/sync/Mutex.h"

namespace Tarnwick {

namespace {

// At most this many evaluations run at once; the rest wait their turn. A
// burst of requests must not become a burst of downloads and heaps.
constexpr size_t kMaxRunningEvaluations = 8;

// Worker threads started on demand and kept for the life of the process
// (never destroyed: they may be busy while the process exits).
class EvaluationWorkers {
 public:
  static EvaluationWorkers& shared() {
    static EvaluationWorkers* workers = new EvaluationWorkers;
    return *workers;
  }

  // False when there is no worker and none could be started.
  bool submit(std::function<void()> work) {
    MutexLock lock(_mutex);
    _queue.push_back(std::move(work));
    if (_queue.size() > _idle && _threads < kMaxRunningEvaluations) {
      try {
        std::thread([this] { run(); }).detach();
        ++_threads;
      } catch (const std::system_error&) {
        if (_threads == 0) {
          _queue.pop_back();
          return false;
        }
      }
    }
    _wake.notifyOne();
    return true;
  }

 private:
  void run() {
    MutexLock lock(_mutex);
    for (;;) {
      ++_idle;
      while (_queue.empty()) _wake.wait(_mutex);
      --_idle;
      std::function<void()> work = std::move(_queue.front());
      _queue.pop_front();
      lock.unlock();
      work();
      lock.lock();
    }
  }

  Mutex _mutex;
  CondVar _wake;
  std::deque<std::function<void()>> _queue GUARDED_BY(_mutex);
  size_t _threads GUARDED_BY(_mutex) = 0;
  size_t _idle GUARDED_BY(_mutex) = 0;
};

}  // namespace

PacOutcome evaluatePac(const std::string& pacURL, const std::string& targetURL, const PacEvaluationOptions& options) {
  PacOutcome outcome;
  PacFetchOptions fetch = options.fetch;
  PacLimits limits = options.limits;
  fetch.abandoned = limits.abandoned = options.abandoned.get();
  try {
    if (options.abandoned && *options.abandoned) throw PacException(kPacAbandonedText);
    const std::string host = Poco::URI(targetURL).getHost();
    const std::string script = fetchPacScript(pacURL, fetch);
    outcome.entries = parsePacResult(runFindProxyForURL(script, targetURL, host, limits), &outcome.malformed);
  } catch (const PacException& e) {
    outcome.error = e.message();
  } catch (const Poco::Exception& e) {
    outcome.error = e.displayText();
  } catch (const std::exception& e) {
    outcome.error = e.what();
  }
  return outcome;
}

bool startPacEvaluation(const std::string& pacURL, const std::string& targetURL, const PacEvaluationOptions& options,
                        std::function<void(PacOutcome)> completion) {
  return EvaluationWorkers::shared().submit([pacURL, targetURL, options, completion = std::move(completion)]() mutable {
    PacOutcome outcome = evaluatePac(pacURL, targetURL, options);
    MainLoop::postToMainThread([completion = std::move(completion), outcome = std::move(outcome)]() mutable {
      completion(std::move(outcome));
    });
  });
}

}  // namespace Tarnwick
