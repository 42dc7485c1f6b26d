#include "service/LatestRequestsPublisher.h"

#include "platform/DefaultsSuite.h"
#include "platform/DistributedNotificationCenter.h"
#include "platform/Timer.h"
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

}  // namespace

void LatestRequestsPublisher::record(const FinishedRequestInfo& info) {
  try {
    const FinishedRequestInfo kept = forTheRing(info);
    MutexLock lock(_mutex);
    appendToRing(_ring, kept);
    if (watchedLocked()) postWithinGap();
  } catch (...) {
    // The engine's worker must go on; the record is lost at worst.
  }
}

void LatestRequestsPublisher::postWithinGap() {
  if (_postPending) return;  // the post at the end of the gap carries this record too
  const auto now = _clock();
  if (!_lastPost || now - *_lastPost >= kLatestRequestsPostGap) {
    postLocked();
    return;
  }
  _postPending = true;
  const std::chrono::duration<double> wait = kLatestRequestsPostGap - (now - *_lastPost);
  std::weak_ptr<LatestRequestsPublisher> weak = weak_from_this();
  Timer::scheduledTimer(wait.count(), false, [weak](Timer&) {
    if (auto self = weak.lock()) self->postPending();
  });
}

void LatestRequestsPublisher::postPending() {
  MutexLock lock(_mutex);
  _postPending = false;
  postLocked();
}

void LatestRequestsPublisher::post() {
  MutexLock lock(_mutex);
  postLocked();
}

void LatestRequestsPublisher::postLocked() {
  _lastPost = _clock();
  const std::string json = latestRequestsToJson(_ring);
  if (!json.empty()) DistributedNotificationCenter::defaultCenter().post(kLatestRequestsNotification, json);
}

void LatestRequestsPublisher::ping(const std::optional<std::string>& object) {
  const bool postNow = object && defaultsBoolValue(DefaultsValue(*object));
  MutexLock lock(_mutex);
  _lastPing = _clock();
  if (postNow) postLocked();
}

bool LatestRequestsPublisher::watched() {
  MutexLock lock(_mutex);
  return watchedLocked();
}

bool LatestRequestsPublisher::watchedLocked() { return _lastPing && _clock() - *_lastPing < kLatestRequestsPingWindow; }

LatestRequests LatestRequestsPublisher::ring() {
  MutexLock lock(_mutex);
  return _ring;
}

}  // namespace Tarnwick
