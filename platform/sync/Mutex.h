// A mutex the thread-safety analysis knows, and the guard that holds it for
// one scope.
#pragma once

#include <mutex>

#include "platform/sync/ThreadAnnotations.h"

namespace Tarnwick {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { _mutex.lock(); }
  void unlock() RELEASE() { _mutex.unlock(); }

 private:
  friend class CondVar;
  std::mutex _mutex;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : _mutex(mutex) { _mutex.lock(); }
  ~MutexLock() RELEASE() {
    if (_locked) _mutex.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets go of the mutex inside the scope, and takes it again.
  void unlock() RELEASE() {
    _mutex.unlock();
    _locked = false;
  }
  void lock() ACQUIRE() {
    _mutex.lock();
    _locked = true;
  }

 private:
  Mutex& _mutex;
  bool _locked = true;
};

}  // namespace Tarnwick
