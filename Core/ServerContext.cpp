#include "Core/ServerContext.h"

#include "Core/AbortRegistry.h"
#include "Core/AcceptedSchemes.h"
#include "Core/ConnectionPool.h"
#include "Core/CredentialGuard.h"
#include "Core/LocalhostDetector.h"
#include "Core/StatusRules.h"

namespace Tarnwick {

ServerContext::ServerContext()
    : _localhostDetector(std::make_shared<LocalhostDetector>()),
      _settings(std::make_shared<const Settings>()),
      _abortRegistry(std::make_shared<AbortRegistry>()),
      _connectionPool(std::make_unique<ConnectionPool>()),
      _acceptedSchemes(std::make_unique<AcceptedSchemes>()),
      _credentialGuard(std::make_unique<CredentialGuard>()) {
  _connectionPool->reset(_settings);
  _acceptedSchemes->reset(_settings);
}

ServerContext::~ServerContext() = default;

void ServerContext::updateStatistics(const std::function<void(Statistics&)>& change) {
  std::shared_ptr<EventListener> listener;
  int before;
  int after;
  {
    WriterLock lock(_lock);
    const uint32_t requests = _statistics.requestCount = _requestCount;
    const uint32_t serial = _statistics.lastSerialNumber = _lastSerialNumber;
    before = _statistics.serverStatus;
    change(_statistics);
    after = _statistics.serverStatus;
    // What the change did to the counters, on top of what other requests
    // counted meanwhile.
    _requestCount += _statistics.requestCount - requests;
    _lastSerialNumber += _statistics.lastSerialNumber - serial;
    // Only a changed code is told; counting a request copies nothing.
    if (before != after) listener = _eventListener;
  }
  if (listener && before != after) listener->statusChanged(static_cast<uint32_t>(after));
}

void ServerContext::note(const StatusNote& note) {
  {
    ReaderLock lock(_lock);
    Statistics after = _statistics;
    applyStatusNote(after, note);
    if (after.serverStatus == _statistics.serverStatus && after.lastExceptionText == _statistics.lastExceptionText &&
        after.lastSuccessfulAuthMethod == _statistics.lastSuccessfulAuthMethod)
      return;
  }
  updateStatistics([&note](Statistics& statistics) { applyStatusNote(statistics, note); });
}

void ServerContext::notePacProblem(bool executeFailed, const std::string& text) {
  note({StatusNote::PacProblem, text, executeFailed ? PACExecuteProblem : PACDownloadProblem});
}

void ServerContext::noteParentUnreachable(const std::string& text) { note({StatusNote::ParentUnreachable, text}); }

void ServerContext::noteParentAnswered() { note({StatusNote::ParentAnswered}); }

void ServerContext::noteAuthAccepted(const std::string& method) { note({StatusNote::AuthAccepted, method}); }

void ServerContext::noteAuthRefused(const std::string& text) { note({StatusNote::AuthRefused, text}); }

void ServerContext::noteDirect(bool fallback) { note({StatusNote::Direct, {}, 0, fallback}); }

void ServerContext::noteDirectFailed(bool fallback, const std::string& text) {
  note({StatusNote::DirectFailed, text, 0, fallback});
}

void ServerContext::noteOriginAskedForCredentials(const std::string& text) {
  note({StatusNote::OriginAskedForCredentials, text});
}

void ServerContext::noteBodyStoreFailed(const std::string& text) { note({StatusNote::BodyStoreFailed, text}); }

void ServerContext::setEventListener(std::shared_ptr<EventListener> listener) {
  _localhostDetector->setEventListener(listener);
  WriterLock lock(_lock);
  _eventListener = std::move(listener);
}

void ServerContext::setRequestAuthorizer(std::shared_ptr<RequestAuthorizer> authorizer) {
  WriterLock lock(_lock);
  _requestAuthorizer = std::move(authorizer);
}

void ServerContext::setProxyAutoConfigurationDelegate(std::shared_ptr<ProxyAutoConfigurationDelegate> delegate) {
  WriterLock lock(_lock);
  _pacDelegate = std::move(delegate);
}

void ServerContext::setSettings(const Settings& settings) {
  std::shared_ptr<const Settings> replaced = std::make_shared<const Settings>(settings);
  // What was kept for the old settings (their credentials above all) serves
  // no request from now on.
  _connectionPool->reset(replaced);
  _acceptedSchemes->reset(replaced);
  WriterLock lock(_lock);
  _settings.swap(replaced);
  // The old message goes when its last reader lets go of it, at the latest
  // here, after the lock.
}

std::shared_ptr<AbortRegistry> ServerContext::abortRegistry() const {
  ReaderLock lock(_lock);
  return _abortRegistry;
}

std::shared_ptr<AbortRegistry> ServerContext::renewAbortRegistry() {
  std::shared_ptr<AbortRegistry> fresh = std::make_shared<AbortRegistry>();
  WriterLock lock(_lock);
  _abortRegistry.swap(fresh);
  return fresh;
}

std::shared_ptr<EventListener> ServerContext::eventListener() const {
  ReaderLock lock(_lock);
  return _eventListener;
}

std::shared_ptr<RequestAuthorizer> ServerContext::requestAuthorizer() const {
  ReaderLock lock(_lock);
  return _requestAuthorizer;
}

std::shared_ptr<ProxyAutoConfigurationDelegate> ServerContext::pacDelegate() const {
  ReaderLock lock(_lock);
  return _pacDelegate;
}

std::shared_ptr<const Settings> ServerContext::settingsSnapshot() const {
  ReaderLock lock(_lock);
  return _settings;
}

Settings ServerContext::settings() const {
  // The copy is made outside the lock, so that writers do not queue behind it.
  return *settingsSnapshot();
}

Statistics ServerContext::statistics() const {
  Statistics result;
  {
    ReaderLock lock(_lock);
    result = _statistics;
  }
  result.requestCount = _requestCount;
  result.lastSerialNumber = _lastSerialNumber;
  return result;
}

}  // namespace Tarnwick
