#include "Core/LocalhostDetector.h"

#include <chrono>
#include <exception>

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Net/DNS.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetException.h>
#include <Poco/String.h>

namespace Tarnwick {

namespace {

// Names of this machine whatever DNS says; seeding the set with them means a
// handler never has to wait for the first cycle.
const char* const kLoopbackNames[] = {"127.0.0.1", "::1", "localhost"};

void insertName(std::unordered_set<std::string>& names, const std::string& name) {
  if (!name.empty()) names.insert(Poco::toLower(name));
}

std::unordered_set<std::string> loopbackNames() {
  std::unordered_set<std::string> names;
  for (const char* name : kLoopbackNames) names.insert(name);
  return names;
}

// The reverse look-up of a loopback address. Many machines have no name for
// ::1 (or even 127.0.0.1), and the names above stand for it anyway: only
// other failures are worth a line.
Poco::Net::HostEntry loopbackEntry(const char* address) {
  try {
    return Poco::Net::DNS::hostByAddress(Poco::Net::IPAddress(address));
  } catch (const Poco::Net::HostNotFoundException&) {
    return Poco::Net::HostEntry();
  }
}

}  // namespace

LocalhostDetector::LocalhostDetector() : _localNames(loopbackNames()), _thread([this] { run(); }) {}

LocalhostDetector::~LocalhostDetector() {
  {
    // The flag is set under the mutex that the waiting thread holds while testing it. Otherwise
    // the notification could fall between that test and the wait, and the join could last until
    // the deadline.
    MutexLock lock(_mutex);
    _stopRequested = true;
  }
  _wakeUp.notifyAll();
  _thread.join();
}

bool LocalhostDetector::isLocalhost(std::string host) const {
  host = Poco::toLower(host);
  ReaderLock lock(_lock);
  return _localNames.count(host) != 0;
}

void LocalhostDetector::setEventListener(std::shared_ptr<EventListener> listener) {
  WriterLock lock(_lock);
  _eventListener = std::move(listener);
}

// The error text starts with the description and ": ", so an empty text afterwards means success.
// When `resolve` throws, *entry keeps its previous value.
void LocalhostDetector::LogAndDiscardExceptions(const std::string& description, Poco::Net::HostEntry* entry,
                                                const std::function<Poco::Net::HostEntry()>& resolve) {
  std::string error;
  try {
    *entry = resolve();
    // Success forgets the last text, so the same failure is logged again if it returns after a
    // recovery.
    MutexLock lock(_errorMutex);
    _errorMessageForOperation.erase(description);
  } catch (const Poco::Exception& e) {
    error = Poco::format("%s: %s", description, e.displayText());
  } catch (const std::exception& e) {
    error = Poco::format("%s: %s", description, std::string(e.what()));
  } catch (...) {
    error = Poco::format("%s: unknown C++ exception", description);
  }
  if (error.empty() || description.empty()) return;
  std::shared_ptr<EventListener> listener;
  {
    // The pointer is copied so that log() runs without the lock held and the listener stays alive
    // during the call.
    ReaderLock lock(_lock);
    listener = _eventListener;
  }
  // Leaving before the text is remembered lets a listener that is set later still hear of a
  // lasting failure.
  if (!listener) return;
  {
    MutexLock lock(_errorMutex);
    std::string& last = _errorMessageForOperation[description];
    if (last == error) return;
    last = error;
  }
  listener->log(error);
}

void LocalhostDetector::resolveOnce() {
  std::string hostName;
  try {
    hostName = Poco::Net::DNS::hostName();
  } catch (const Poco::Exception&) {
    // Without a host name the cycle still publishes the loopback names and
    // what the reverse look-ups give.
  }
  std::unordered_set<std::string> names = loopbackNames();
  insertName(names, hostName);
  const std::string::size_type dot = hostName.find('.');
  const std::string shortName = dot == std::string::npos ? std::string() : hostName.substr(0, dot);

  Poco::Net::HostEntry entries[3];
  if (!hostName.empty()) {
    LogAndDiscardExceptions(Poco::format("Resolving %s", hostName), &entries[0],
                            [&] { return Poco::Net::DNS::hostByName(hostName); });
  }
  LogAndDiscardExceptions("Resolving 127.0.0.1", &entries[1], [] { return loopbackEntry("127.0.0.1"); });
  LogAndDiscardExceptions("Resolving ::1", &entries[2], [] { return loopbackEntry("::1"); });
  for (const Poco::Net::HostEntry& entry : entries) {
    insertName(names, entry.name());
    for (const std::string& alias : entry.aliases()) insertName(names, alias);
    for (const Poco::Net::IPAddress& address : entry.addresses()) insertName(names, address.toString());
  }

  // The short name counts only when the full name did not resolve but the
  // short one does (a search domain completes it).
  if (!shortName.empty() && entries[0].name().empty()) {
    Poco::Net::HostEntry shortEntry;
    LogAndDiscardExceptions("", &shortEntry, [&] {
      Poco::Net::HostEntry result = Poco::Net::DNS::hostByName(shortName);
      insertName(names, shortName);
      return result;
    });
  }

  WriterLock lock(_lock);
  _localNames.swap(names);
}

bool LocalhostDetector::waitForNextCycle() {
  MutexLock lock(_mutex);
  // Fixed once, so that waking early without a stop request does not stretch the cycle.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!_stopRequested && _wakeUp.waitUntil(_mutex, deadline)) {
  }
  return !_stopRequested;
}

void LocalhostDetector::run() {
  if (_stopRequested) return;
  do {
    resolveOnce();
  } while (waitForNextCycle());
}

}  // namespace Tarnwick
