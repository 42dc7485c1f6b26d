#include "service/TarnwickDelegate.h"

#include <cctype>
#include <cstdio>

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include "Core/DumpMasking.h"
#include "platform/DefaultsSuite.h"
#include "platform/DistributedNotificationCenter.h"
#include "platform/MainLoop.h"
#include "platform/Timer.h"
#include "service/TWProxyAutoConfiguration.h"
#include "service/TWTarnwickServiceAppDelegate.h"
#include "shared/Constants.h"
#include "shared/LatestRequestsRing.h"

namespace Tarnwick {

namespace {

// The record as the ring keeps it: the dump cut after
// kLatestRequestsDumpBytes (at a character boundary), with a marker.
FinishedRequestInfo forTheRing(const FinishedRequestInfo& info) {
  FinishedRequestInfo kept = info;
  const std::string& dump = info.communication_dump();
  if (dump.size() <= kLatestRequestsDumpBytes) return kept;
  size_t cut = kLatestRequestsDumpBytes;
  while (cut > 0 && (static_cast<unsigned char>(dump[cut]) & 0xC0) == 0x80) --cut;
  kept.set_communication_dump(dump.substr(0, cut) + "\n[dump cut here: " + std::to_string(dump.size() - cut) +
                              " more bytes]");
  return kept;
}

// An entry as a log line shows it.
std::string shortened(const std::string& text) {
  constexpr size_t kShown = 200;
  return text.size() <= kShown ? text : text.substr(0, kShown) + "...";
}

}  // namespace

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

TarnwickDelegate::TarnwickDelegate(int minResultType, Poco::Logger* logger,
                                   std::weak_ptr<TWTarnwickServiceAppDelegate> appDelegate, Clock clock)
    : RequestLoggerPoco(minResultType, logger), _appDelegate(std::move(appDelegate)), _clock(std::move(clock)) {}

void TarnwickDelegate::requestFinished(const FinishedRequestInfo& info) {
  RequestLoggerPoco::requestFinished(info);
  try {
    const FinishedRequestInfo kept = forTheRing(info);
    MutexLock lock(_latestRequestsMutex);
    appendToRing(_latestRequests, kept);
    if (_lastPing && _clock() - *_lastPing < kLatestRequestsPingWindow) postWithinGap();
  } catch (...) {
    // The engine's worker must go on; the record is lost at worst.
  }
}

void TarnwickDelegate::statusChanged(uint32_t) {
  // The report reads the statistics afresh on the main loop.
  MainLoop::postToMainThread([appDelegate = _appDelegate] {
    if (auto delegate = appDelegate.lock()) delegate->serverStatusDidChange();
  });
}

void TarnwickDelegate::postWithinGap() {
  if (_postPending) return;  // the post at the end of the gap carries this record too
  const auto now = _clock();
  if (!_lastPost || now - *_lastPost >= kLatestRequestsPostGap) {
    postLatestRequestsLocked();
    return;
  }
  _postPending = true;
  const std::chrono::duration<double> wait = kLatestRequestsPostGap - (now - *_lastPost);
  std::weak_ptr<TarnwickDelegate> weak = weak_from_this();
  Timer::scheduledTimer(wait.count(), false, [weak](Timer&) {
    if (auto self = weak.lock()) self->postPending();
  });
}

void TarnwickDelegate::postPending() {
  MutexLock lock(_latestRequestsMutex);
  _postPending = false;
  postLatestRequestsLocked();
}

void TarnwickDelegate::postLatestRequests() {
  MutexLock lock(_latestRequestsMutex);
  postLatestRequestsLocked();
}

void TarnwickDelegate::postLatestRequestsLocked() {
  _lastPost = _clock();
  const std::string json = latestRequestsToJson(_latestRequests);
  if (!json.empty()) DistributedNotificationCenter::defaultCenter().post(kLatestRequestsNotification, json);
}

void TarnwickDelegate::latestRequestsPing(const std::optional<std::string>& object) {
  const bool postNow = object && defaultsBoolValue(DefaultsValue(*object));
  MutexLock lock(_latestRequestsMutex);
  _lastPing = _clock();
  if (postNow) postLatestRequestsLocked();
}

LatestRequests TarnwickDelegate::latestRequests() {
  MutexLock lock(_latestRequestsMutex);
  return _latestRequests;
}

void TarnwickDelegate::setPacOptions(const PacEvaluationOptions& options) {
  MutexLock lock(_pacOptionsMutex);
  _pacOptions = options;
}

void TarnwickDelegate::executeProxyAutoConfiguration(const std::string& pacURL, const std::string& targetURL,
                                                     std::vector<ProxySpec>* proxies, int* error) {
  auto fail = [error](int code) {
    if (error) *error = code;
  };
  if (!isValidURL(pacURL)) {
    log("Invalid PAC URL '" + Tarnwick::maskUserInfo(pacURL) + "'");
    return fail(1);
  }
  if (!isValidURL(targetURL)) {
    log("Bug (please report to the developer), the full URL reconstructed from HTTP message is not valid: '" +
        Tarnwick::maskUserInfo(targetURL) + "'");
    return fail(2);
  }
  PacEvaluationOptions options;
  {
    MutexLock lock(_pacOptionsMutex);
    options = _pacOptions;
  }
  options.fetch.ownPort = _ownPort;
  PacOutcome outcome = TWProxyAutoConfiguration::create(options)->executeWithTargetURL(targetURL, pacURL);
  if (outcome.error) {
    log("Error when executing PAC script: " + *outcome.error);
    std::fprintf(stderr, "PAC error: %s targetURL='%s'\n", outcome.error->c_str(),
                 Tarnwick::maskUserInfo(targetURL).c_str());
    return fail(2);
  }
  if (!proxies) return;
  proxies->clear();
  // Every entry a line would let one answer write its whole text to the log.
  for (size_t i = 0; i < outcome.malformed.size() && i < kMaxPacCandidates; ++i)
    log("PAC warning: entry '" + shortened(outcome.malformed[i]) + "' cannot be read. Ignoring.");
  if (outcome.malformed.size() > kMaxPacCandidates)
    log("PAC warning: " + std::to_string(outcome.malformed.size() - kMaxPacCandidates) +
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
      log("PAC warning: proxy type " + entry.type + " is not supported. Ignoring.");
      continue;
    }
    proxies->push_back(std::move(spec));
  }
  if (dropped)
    log("PAC warning: only the first " + std::to_string(kMaxPacCandidates) + " entries of the answer are tried; " +
        std::to_string(dropped) + " more are ignored.");
}

}  // namespace Tarnwick
