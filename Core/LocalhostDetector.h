// Keeps the set of names and addresses of this machine, re-resolved on a
// thread of its own every 60 s, so that request handlers can tell whether a
// target is the machine itself without waiting for DNS.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>

#include <Poco/Net/HostEntry.h>

#include "Core/Server.h"
#include "platform/sync/CondVar.h"
#include "platform/sync/Mutex.h"
#include "platform/sync/SharedMutex.h"

namespace Tarnwick {

class LocalhostDetector {
 public:
  // Starts the resolution thread.
  LocalhostDetector();
  // Ends the thread; a cycle in progress is finished first.
  ~LocalhostDetector();
  LocalhostDetector(const LocalhostDetector&) = delete;
  LocalhostDetector& operator=(const LocalhostDetector&) = delete;

  // Whether `host` (compared in lower case) is one of this machine's names or
  // addresses. Never waits: the set always holds the loopback names.
  bool isLocalhost(std::string host) const;

  void setEventListener(std::shared_ptr<EventListener> listener);

  // Runs one look-up step into *entry; a failure is logged once per distinct
  // text (when `description` is not empty) and never raised.
  void LogAndDiscardExceptions(const std::string& description, Poco::Net::HostEntry* entry,
                               const std::function<Poco::Net::HostEntry()>& resolve);

 private:
  void run();
  void resolveOnce();
  bool waitForNextCycle();

  std::shared_ptr<EventListener> _eventListener GUARDED_BY(_lock);
  std::unordered_set<std::string> _localNames GUARDED_BY(_lock);
  mutable SharedMutex _lock;
  Mutex _mutex;
  CondVar _wakeUp;  // signalled with _mutex
  std::atomic<bool> _stopRequested{false};
  // Error text last logged per look-up. The detector thread is its main
  // user, but LogAndDiscardExceptions is open to any thread.
  Mutex _errorMutex;
  std::map<std::string, std::string> _errorMessageForOperation GUARDED_BY(_errorMutex);
  std::thread _thread;  // last: starts once everything above exists
};

}  // namespace Tarnwick
