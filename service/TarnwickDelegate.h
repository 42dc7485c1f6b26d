// The service's listener and PAC delegate for the engine: writes the log
// (RequestLoggerPoco), keeps the latest 100 finished requests and posts them
// while the settings application's logging pane keeps pinging, hops status
// changes to the main loop, and answers PAC questions through
// TWProxyAutoConfiguration.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/Server.h"
#include "platform/PacEvaluation.h"
#include "platform/sync/Mutex.h"
#include "service/RequestLoggerPoco.h"
#include "settings.pb.h"

namespace Tarnwick {

class TWTarnwickServiceAppDelegate;

// Pings younger than this keep the "latest-requests" posts going.
inline constexpr std::chrono::seconds kLatestRequestsPingWindow{10};
// Finished requests are posted at most once per gap: the first at once, the
// ones that finish within the gap together in one post at its end, which
// carries the ring as it is then. Four updates a second look live to a
// person watching the list, while a busy engine no longer sends the whole
// ring for every request.
inline constexpr std::chrono::milliseconds kLatestRequestsPostGap{250};
// How much of each request's dump the ring keeps (and so posts): ordinary
// dumps, three-leg NTLM exchanges included, take a few KB and stay whole;
// longer ones are cut with a marker. The error log keeps the whole dump.
inline constexpr size_t kLatestRequestsDumpBytes = 16 * 1024;

// The PAC entries a request tries at most. Answers name one to three
// proxies and DIRECT; each entry that does not answer can cost a whole
// session timeout, so a longer list only makes a failing request hang longer.
inline constexpr size_t kMaxPacCandidates = 16;

class TarnwickDelegate final : public RequestLoggerPoco,
                               public ProxyAutoConfigurationDelegate,
                               public std::enable_shared_from_this<TarnwickDelegate> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  TarnwickDelegate(int minResultType, Poco::Logger* logger, std::weak_ptr<TWTarnwickServiceAppDelegate> appDelegate,
                   Clock clock = std::chrono::steady_clock::now);
  ~TarnwickDelegate() = default;

  // Never throws.
  void requestFinished(const FinishedRequestInfo& info) override;
  // Asks the main loop to post a status report; never waits for it.
  void statusChanged(uint32_t serverStatus) override;
  void executeProxyAutoConfiguration(const std::string& pacURL, const std::string& targetURL,
                                     std::vector<ProxySpec>* proxies, int* error) override;

  // Posts "latest-requests" with the ring as JSON, now.
  void postLatestRequests() EXCLUDES(_latestRequestsMutex);
  // A "keep-posting-latest-requests" ping; an object that reads as true
  // ("YES") also posts the ring at once.
  void latestRequestsPing(const std::optional<std::string>& object);

  // The port the engine listens on: a PAC URL there is never fetched.
  void setOwnPort(uint16_t port) { _ownPort = port; }
  // How PAC evaluations are bounded (tests shorten them).
  void setPacOptions(const PacEvaluationOptions& options);

  LatestRequests latestRequests();

 private:
  const std::weak_ptr<TWTarnwickServiceAppDelegate> _appDelegate;
  void postLatestRequestsLocked() REQUIRES(_latestRequestsMutex);

  const Clock _clock;
  Mutex _latestRequestsMutex;
  // Posts at once, or, within the gap after the last post, once at its end.
  void postWithinGap() REQUIRES(_latestRequestsMutex);
  void postPending() EXCLUDES(_latestRequestsMutex);

  std::optional<std::chrono::steady_clock::time_point> _lastPing GUARDED_BY(_latestRequestsMutex);
  std::optional<std::chrono::steady_clock::time_point> _lastPost GUARDED_BY(_latestRequestsMutex);
  bool _postPending GUARDED_BY(_latestRequestsMutex) = false;
  LatestRequests _latestRequests GUARDED_BY(_latestRequestsMutex);
  std::atomic<uint16_t> _ownPort{0};
  Mutex _pacOptionsMutex;
  PacEvaluationOptions _pacOptions GUARDED_BY(_pacOptionsMutex);
};

// True for an absolute URL text: a scheme, printable ASCII only (no spaces,
// no controls, nothing beyond ASCII), "%" only before two hex digits.
bool isValidURL(const std::string& text);

}  // namespace Tarnwick
