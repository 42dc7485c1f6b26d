// The latest 100 finished requests and their posts to the settings window:
// "latest-requests" goes out while the window's logging pane keeps pinging
// ("keep-posting-latest-requests"), at most once per kLatestRequestsPostGap.
// Only then are the dumps of all requests built: a request that finished
// while no window watched is kept with the dump of the error log, if any.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/sync/Mutex.h"
#include "settings.pb.h"

namespace Tarnwick {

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

class LatestRequestsPublisher : public std::enable_shared_from_this<LatestRequestsPublisher> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit LatestRequestsPublisher(Clock clock = std::chrono::steady_clock::now) : _clock(std::move(clock)) {}

  // From any thread; never throws.
  void record(const FinishedRequestInfo& info) EXCLUDES(_mutex);
  // Posts "latest-requests" with the ring as JSON, now.
  void post() EXCLUDES(_mutex);
  // A "keep-posting-latest-requests" ping; an object that reads as true
  // ("YES") also posts the ring at once.
  void ping(const std::optional<std::string>& object) EXCLUDES(_mutex);

  LatestRequests ring() EXCLUDES(_mutex);
  // True while the pings keep the posts going: a window shows the latest
  // requests.
  bool watched() EXCLUDES(_mutex);

 private:
  bool watchedLocked() REQUIRES(_mutex);
  void postLocked() REQUIRES(_mutex);
  // Posts at once, or, within the gap after the last post, once at its end.
  void postWithinGap() REQUIRES(_mutex);
  void postPending() EXCLUDES(_mutex);

  const Clock _clock;
  Mutex _mutex;
  std::optional<std::chrono::steady_clock::time_point> _lastPing GUARDED_BY(_mutex);
  std::optional<std::chrono::steady_clock::time_point> _lastPost GUARDED_BY(_mutex);
  bool _postPending GUARDED_BY(_mutex) = false;
  LatestRequests _ring GUARDED_BY(_mutex);
};

}  // namespace Tarnwick
