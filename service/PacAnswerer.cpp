#include "service/PacAnswerer.h"

#include <cctype>
#include <cstdio>

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include "Core/DumpMasking.h"
#include "service/TWProxyAutoConfiguration.h"

namespace Tarnwick {

namespace {

// An entry as a log line shows it.
std::string shortened(const std::string& text) {
  constexpr size_t kShown = 200;
  return text.size() <= kShown ? text : text.substr(0, kShown) + "...";
}

}  // namespace

int pacErrorCode(PacAnswer answer) {
  switch (answer) {
    case PacAnswer::Proxies: return 0;
    case PacAnswer::UnusablePacURL: return 1;
    case PacAnswer::UnusableTargetURL:
    case PacAnswer::ScriptFailed: break;
  }
  return 2;
}

bool isValidURL(const std::string& text) {
  size_t colon = text.find(':');
  if (colon == 0 || colon == std::string::npos || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  // Printable ASCII only: clients send "{", "|" and the like unencoded in
  // queries, and those URLs must still get their PAC answer.
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c >= 0x7f) return false;
    if (c == '%' && (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
                     !std::isxdigit(static_cast<unsigned char>(text[i + 2]))))
      return false;
  }
  try {
    Poco::URI uri(text);
    return !uri.getScheme().empty();
  } catch (const Poco::Exception&) {
    return false;
  }
}

void PacAnswerer::setOptions(const PacEvaluationOptions& options) {
  MutexLock lock(_optionsMutex);
  _options = options;
}

PacAnswer PacAnswerer::answer(const std::string& pacURL, const std::string& targetURL,
                              std::vector<ProxySpec>* proxies) {
  if (!isValidURL(pacURL)) {
    _log("Invalid PAC URL '" + maskUserInfo(pacURL) + "'");
    return PacAnswer::UnusablePacURL;
  }
  if (!isValidURL(targetURL)) {
    _log("Bug (please report to the developer), the full URL reconstructed from HTTP message is not valid: '" +
         maskUserInfo(targetURL) + "'");
    return PacAnswer::UnusableTargetURL;
  }
  PacEvaluationOptions options;
  {
    MutexLock lock(_optionsMutex);
    options = _options;
  }
  options.fetch.ownPort = _ownPort;
  PacOutcome outcome = TWProxyAutoConfiguration::create(options)->executeWithTargetURL(targetURL, pacURL);
  if (outcome.error) {
    _log("Error when executing PAC script: " + *outcome.error);
    std::fprintf(stderr, "PAC error: %s targetURL='%s'\n", outcome.error->c_str(), maskUserInfo(targetURL).c_str());
    return PacAnswer::ScriptFailed;
  }
  if (!proxies) return PacAnswer::Proxies;
  proxies->clear();
  // Every entry a line would let one answer write its whole text to the log.
  for (size_t i = 0; i < outcome.malformed.size() && i < kMaxPacCandidates; ++i)
    _log("PAC warning: entry '" + shortened(outcome.malformed[i]) + "' cannot be read. Ignoring.");
  if (outcome.malformed.size() > kMaxPacCandidates)
    _log("PAC warning: " + std::to_string(outcome.malformed.size() - kMaxPacCandidates) +
         " more entries cannot be read. Ignoring them.");
  size_t dropped = 0;
  for (const PacProxyEntry& entry : outcome.entries) {
    if (proxies->size() == kMaxPacCandidates) {
      ++dropped;
      continue;
    }
    ProxySpec spec;
    if (entry.type == "PROXY" || entry.type == "HTTP") {
      spec.set_type(ProxyType::HTTP);
      spec.set_host(entry.host);
      spec.set_port(entry.port);
    } else if (entry.type == "DIRECT") {
      spec.set_type(ProxyType::NONE);
    } else {
      _log("PAC warning: proxy type " + entry.type + " is not supported. Ignoring.");
      continue;
    }
    proxies->push_back(std::move(spec));
  }
  if (dropped)
    _log("PAC warning: only the first " + std::to_string(kMaxPacCandidates) + " entries of the answer are tried; " +
         std::to_string(dropped) + " more are ignored.");
  return PacAnswer::Proxies;
}

}  // namespace Tarnwick
