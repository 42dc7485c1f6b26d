// Answers the engine's PAC questions: checks both URLs, runs the script
// through TWProxyAutoConfiguration (on the main loop, the calling worker
// waiting) and turns its entries into the engine's ProxySpecs, with a log
// line for every entry it cannot use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/PacEvaluation.h"
#include "platform/sync/Mutex.h"
#include "settings.pb.h"

namespace Tarnwick {

// The PAC entries a request tries at most. Answers name one to three
// proxies and DIRECT; each entry that does not answer can cost a whole
// session timeout, so a longer list only makes a failing request hang longer.
inline constexpr size_t kMaxPacCandidates = 16;

enum class PacAnswer {
  Proxies,            // `proxies` holds the entries (possibly none)
  UnusablePacURL,     // the PAC URL is no URL
  UnusableTargetURL,  // the target URL rebuilt from the request is no URL
  ScriptFailed,       // the script could not be fetched or run
};

// The engine's error code for an answer (ProxyAutoConfigurationDelegate):
// 0, 1 for an unusable PAC URL, 2 otherwise.
int pacErrorCode(PacAnswer answer);

class PacAnswerer {
 public:
  using Log = std::function<void(const std::string& line)>;
  explicit PacAnswerer(Log log) : _log(std::move(log)) {}

  // REQUIRES: not on the main thread, which must be running its loop.
  PacAnswer answer(const std::string& pacURL, const std::string& targetURL, std::vector<ProxySpec>* proxies)
      EXCLUDES(_optionsMutex);

  // The port the engine listens on: a PAC URL there is never fetched.
  void setOwnPort(uint16_t port) { _ownPort = port; }
  // How evaluations are bounded (tests shorten them).
  void setOptions(const PacEvaluationOptions& options) EXCLUDES(_optionsMutex);

 private:
  const Log _log;
  std::atomic<uint16_t> _ownPort{0};
  Mutex _optionsMutex;
  PacEvaluationOptions _options GUARDED_BY(_optionsMutex);
};

// True for an absolute URL text: a scheme, printable ASCII only (no spaces,
// no controls, nothing beyond ASCII), "%" only before two hex digits.
bool isValidURL(const std::string& text);

}  // namespace Tarnwick
