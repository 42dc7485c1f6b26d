#include "platform/PacEvaluation.h"

#include <system_error>
#include <thread>

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include "platform/MainLoop.h"
#include "platform/PacException.h"

namespace Tarnwick {

PacOutcome evaluatePac(const std::string& pacURL, const std::string& targetURL,
                       const PacEvaluationOptions& options) {
  PacOutcome outcome;
  try {
    const std::string host = Poco::URI(targetURL).getHost();
    const std::string script = fetchPacScript(pacURL, options.fetch);
    outcome.entries = parsePacResult(runFindProxyForURL(script, targetURL, host, options.limits), &outcome.malformed);
  } catch (const PacException& e) {
    outcome.error = e.message();
  } catch (const Poco::Exception& e) {
    outcome.error = e.displayText();
  } catch (const std::exception& e) {
    outcome.error = e.what();
  }
  return outcome;
}

bool startPacEvaluation(const std::string& pacURL, const std::string& targetURL,
                        const PacEvaluationOptions& options, std::function<void(PacOutcome)> completion) {
  try {
    std::thread([pacURL, targetURL, options, completion = std::move(completion)]() mutable {
      PacOutcome outcome = evaluatePac(pacURL, targetURL, options);
      MainLoop::postToMainThread(
          [completion = std::move(completion), outcome = std::move(outcome)]() mutable { completion(std::move(outcome)); });
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace Tarnwick
