// What the server object and every live request handler share. One
// read/write lock guards everything but the localhost detector; readers copy
// what they need under the read lock and use the copy after releasing it, so
// no callback into the host ever runs while the lock is held.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <Poco/Timespan.h>

#include "Core/BodyPace.h"
#include "Core/Server.h"
#include "platform/sync/SharedMutex.h"

namespace Tarnwick {

class LocalhostDetector;
class AbortRegistry;
class AcceptedSchemes;
class ConnectionPool;
class CredentialGuard;
struct StatusNote;

class ServerContext {
 public:
  ServerContext();
  ~ServerContext();
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;

  // The only way to change the statistics (but for the two counters below).
  // Calls statusChanged on the copied listener after the lock is released,
  // and only when the code changed.
  void updateStatistics(const std::function<void(Statistics&)>& change);
  // Every request counts itself and numbers its record: counters of their
  // own, so that the requests of a busy engine do not queue for the write
  // lock. The statistics show them like every other field.
  void countRequest() { ++_requestCount; }
  uint32_t nextSerialNumber() { return ++_lastSerialNumber; }

  // What a request found, for the status code (the rules: StatusRules.h).
  // `fallback`: the route is a fallback after the request's planned one
  // failed.
  void notePacProblem(bool executeFailed, const std::string& text);
  void noteParentUnreachable(const std::string& text);
  void noteParentAnswered();
  void noteAuthAccepted(const std::string& method);
  void noteAuthRefused(const std::string& text);
  void noteDirect(bool fallback);
  void noteDirectFailed(bool fallback, const std::string& text);
  void noteOriginAskedForCredentials(const std::string& text);
  void noteBodyStoreFailed(const std::string& text);

  // Gives the detector the listener first, then the context.
  void setEventListener(std::shared_ptr<EventListener> listener);
  void setRequestAuthorizer(std::shared_ptr<RequestAuthorizer> authorizer);
  void setProxyAutoConfigurationDelegate(std::shared_ptr<ProxyAutoConfigurationDelegate> delegate);
  void setSettings(const Settings& settings);

  // Copies taken under the read lock.
  std::shared_ptr<EventListener> eventListener() const;
  std::shared_ptr<RequestAuthorizer> requestAuthorizer() const;
  std::shared_ptr<ProxyAutoConfigurationDelegate> pacDelegate() const;
  Settings settings() const;
  // The settings as they are now, never changed in place: what a request
  // reads for its whole life, without a copy.
  std::shared_ptr<const Settings> settingsSnapshot() const;
  Statistics statistics() const;

  // Set once by the constructor, so read without the lock.
  LocalhostDetector& localhostDetector() const { return *_localhostDetector; }

  // The credentials that parents refused, held back for a while.
  CredentialGuard& credentialGuard() const { return *_credentialGuard; }

  // Connections of requests in progress that a stop may have to cut: one
  // registry per start, so that draining the listeners of the last start
  // cuts none of the new one's. A handler keeps the one of its start.
  std::shared_ptr<AbortRegistry> abortRegistry() const;
  // Starts a new registry and returns the one it replaces.
  std::shared_ptr<AbortRegistry> renewAbortRegistry();

  // Connections to parents and origins kept between requests; emptied
  // whenever the settings change.
  ConnectionPool& connectionPool() const { return *_connectionPool; }
  // The scheme each parent accepted last; forgotten with the settings.
  AcceptedSchemes& acceptedSchemes() const { return *_acceptedSchemes; }

  // Request handlers alive now; a stop gives them a short grace before it
  // cuts their connections.
  std::atomic<unsigned>& liveHandlers() { return _liveHandlers; }

  // The port the engine's listeners are bound to, 0 while none is: a
  // candidate there would send the request back into the engine.
  uint16_t listeningPort() const { return _listeningPort; }
  void setListeningPort(uint16_t port) { _listeningPort = port; }

  // How long a CONNECT tunnel may carry no byte in either direction before
  // it is closed; two days unless a test shortens it.
  Poco::Timespan tunnelIdleLimit() const { return Poco::Timespan(_tunnelIdleLimit.load()); }
  void setTunnelIdleLimit(Poco::Timespan limit) { _tunnelIdleLimit = limit.totalMicroseconds(); }

  // The pace every request body is held to; set once, before the engine
  // serves, so read without the lock.
  const BodyPace& bodyPace() const { return _bodyPace; }
  void setBodyPace(const BodyPace& pace) { _bodyPace = pace; }

 private:
  // Applies the note, and tells nobody when nothing changes (as on every
  // request of a steady direct stream).
  void note(const StatusNote& note);

  mutable SharedMutex _lock;
  std::shared_ptr<EventListener> _eventListener GUARDED_BY(_lock);
  std::shared_ptr<RequestAuthorizer> _requestAuthorizer GUARDED_BY(_lock);
  std::shared_ptr<ProxyAutoConfigurationDelegate> _pacDelegate GUARDED_BY(_lock);
  std::shared_ptr<LocalhostDetector> _localhostDetector;
  // Never changed in place: a new message replaces the old one, so readers
  // take the pointer under the lock and copy the message after releasing it.
  std::shared_ptr<const Settings> _settings GUARDED_BY(_lock);
  // Its requestCount and lastSerialNumber are those of the counters below,
  // set whenever the statistics are read or changed.
  Statistics _statistics GUARDED_BY(_lock);
  std::atomic<uint32_t> _requestCount{0};
  std::atomic<uint32_t> _lastSerialNumber{0};
  std::shared_ptr<AbortRegistry> _abortRegistry GUARDED_BY(_lock);
  std::unique_ptr<ConnectionPool> _connectionPool;
  std::unique_ptr<AcceptedSchemes> _acceptedSchemes;
  std::unique_ptr<CredentialGuard> _credentialGuard;
  std::atomic<unsigned> _liveHandlers{0};
  std::atomic<uint16_t> _listeningPort{0};
  std::atomic<Poco::Timespan::TimeDiff> _tunnelIdleLimit{2 * Poco::Timespan::DAYS};
  BodyPace _bodyPace;
};

}  // namespace Tarnwick
