// A read/write lock the thread-safety analysis knows, and the guards that
// hold it for one scope: shared by any number of readers, or by one writer.
#pragma once

#include <shared_mutex>

#include "platform/sync/ThreadAnnotations.h"

namespace Tarnwick {

class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { _mutex.lock(); }
  void unlock() RELEASE() { _mutex.unlock(); }
  void lockShared() ACQUIRE_SHARED() { _mutex.lock_shared(); }
  void unlockShared() RELEASE_SHARED() { _mutex.unlock_shared(); }

 private:
  std::shared_mutex _mutex;
};

class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : _mutex(mutex) { _mutex.lockShared(); }
  ~ReaderLock() RELEASE() { _mutex.unlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& _mutex;
};

class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mutex) ACQUIRE(mutex) : _mutex(mutex) { _mutex.lock(); }
  ~WriterLock() RELEASE() { _mutex.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& _mutex;
};

}  // namespace Tarnwick
