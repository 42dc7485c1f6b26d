#include "Core/ServerContext.h"

#include "Core/AbortRegistry.h"
#include "Core/LocalhostDetector.h"

namespace Tarnwick {

ServerContext::ServerContext()
    : _localhostDetector(std::make_shared<LocalhostDetector>()), _abortRegistry(std::make_unique<AbortRegistry>()) {}

ServerContext::~ServerContext() = default;

void ServerContext::updateStatistics(const std::function<void(Statistics&)>& change) {
  std::shared_ptr<EventListener> listener;
  int before;
  int after;
  {
    Poco::ScopedWriteRWLock lock(_lock);
    listener = _eventListener;
    before = _statistics.serverStatus;
    change(_statistics);
    after = _statistics.serverStatus;
  }
  if (listener && before != after) listener->statusChanged(static_cast<uint32_t>(after));
}

void ServerContext::setEventListener(std::shared_ptr<EventListener> listener) {
  _localhostDetector->setEventListener(listener);
  Poco::ScopedWriteRWLock lock(_lock);
  _eventListener = std::move(listener);
}

void ServerContext::setRequestAuthorizer(std::shared_ptr<RequestAuthorizer> authorizer) {
  Poco::ScopedWriteRWLock lock(_lock);
  _requestAuthorizer = std::move(authorizer);
}

void ServerContext::setProxyAutoConfigurationDelegate(std::shared_ptr<ProxyAutoConfigurationDelegate> delegate) {
  Poco::ScopedWriteRWLock lock(_lock);
  _pacDelegate = std::move(delegate);
}

void ServerContext::setSettings(const Settings& settings) {
  Poco::ScopedWriteRWLock lock(_lock);
  _settings = settings;
}

std::shared_ptr<EventListener> ServerContext::eventListener() const {
  Poco::ScopedReadRWLock lock(_lock);
  return _eventListener;
}

std::shared_ptr<RequestAuthorizer> ServerContext::requestAuthorizer() const {
  Poco::ScopedReadRWLock lock(_lock);
  return _requestAuthorizer;
}

std::shared_ptr<ProxyAutoConfigurationDelegate> ServerContext::pacDelegate() const {
  Poco::ScopedReadRWLock lock(_lock);
  return _pacDelegate;
}

Settings ServerContext::settings() const {
  Poco::ScopedReadRWLock lock(_lock);
  return _settings;
}

Statistics ServerContext::statistics() const {
  Poco::ScopedReadRWLock lock(_lock);
  return _statistics;
}

}  // namespace Tarnwick
