// A condition variable waited on with a held Mutex. Waits take no predicate
// (a lambda would be checked without the lock): loop on the guarded
// condition instead.
#pragma once

#include <chrono>
#include <condition_variable>

#include "platform/sync/Mutex.h"

namespace Tarnwick {

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Lets go of `mutex` until notified (or woken spuriously), then takes it
  // again.
  void wait(Mutex& mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex._mutex, std::adopt_lock);
    _condition.wait(lock);
    lock.release();
  }
  // As wait, but false once `deadline` has passed.
  bool waitUntil(Mutex& mutex, std::chrono::steady_clock::time_point deadline) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex._mutex, std::adopt_lock);
    const bool inTime = _condition.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return inTime;
  }

  void notifyOne() { _condition.notify_one(); }
  void notifyAll() { _condition.notify_all(); }

 private:
  std::condition_variable _condition;
};

}  // namespace Tarnwick
