#include "Core/ParentCandidates.h"

#include <memory>

#include <Poco/Format.h>

#include "Core/ExchangeLog.h"
#include "Core/LocalhostDetector.h"
#include "Core/ServerContext.h"
#include "platform/net/LoopbackAddress.h"

namespace Tarnwick {

void ParentCandidates::build(const ProxyConfig& config, const Poco::URI& target, bool targetIsLocal) {
  _targetIsLocal = targetIsLocal;
  _pacFailed = false;
  _list.clear();
  _pacProxies.clear();
  _pacEnd = _configEnd = _directEnd = 0;
  if (config.try_pac_url() && !targetIsLocal) {
    DownloadAndExecutePACURL(config.pac_url(), target.toString());
    _pacEnd = _list.size();
  }
  if (!config.specs().empty() && !targetIsLocal) {
    for (const ProxySpec& spec : config.specs()) _list.push_back(&spec);
    _configEnd = _list.size();
  }
  if (config.try_direct() || targetIsLocal) {
    _list.push_back(&ProxySpec::default_instance());
    _directEnd = _list.size();
  }
}

bool ParentCandidates::parentAfter(size_t index) const {
  for (size_t later = index + 1; later < _list.size(); ++later)
    if (viaParent(later)) return true;
  return false;
}

void ParentCandidates::announce(size_t index, const std::string& targetHost) {
  if (_targetIsLocal)
    _log.formattedLine(0, "Not using parent proxy because target host '%s' is localhost.", targetHost);
  else if (index < _pacEnd)
    _log.formattedLine(0, "Assigned parent %s from PAC.", describe(*_list[index]));
  else if (index < _configEnd)
    _log.formattedLine(0, "Assigned parent %s from config.", describe(*_list[index]));
  else if (index < _directEnd)
    _log.line(0, "Last resort direct connection.");
}

std::string ParentCandidates::ownListenerLoop(size_t index, const std::string& targetHost, uint16_t targetPort) const {
  const uint16_t own = _context.listeningPort();
  if (own == 0) return {};
  const bool viaParent = this->viaParent(index);
  const ProxySpec& parent = *_list[index];
  std::string host = viaParent ? parent.host() : targetHost;
  const uint32_t port = viaParent ? parent.port() : targetPort;
  if (port != own) return {};
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!isLoopbackListenerAddress(host) && !_context.localhostDetector().isLocalhost(host)) return {};
  if (viaParent)
    return Poco::format("The parent proxy %s is Tarnwick's own listener: the request would come back here",
                        describe(parent));
  return Poco::format("The target %s:%d is Tarnwick's own listener: the request would come back here", targetHost,
                      static_cast<int>(targetPort));
}

std::string ParentCandidates::describe(const ProxySpec& spec) {
  if (spec.type() == ProxyType::NONE) return "direct connection";
  return Poco::format("http://%s:%d", spec.host(), static_cast<int>(spec.port()));
}

void ParentCandidates::DownloadAndExecutePACURL(const std::string& pacURL, const std::string& targetURL) {
  const std::shared_ptr<ProxyAutoConfigurationDelegate> delegate = _context.pacDelegate();
  if (!delegate) {
    _log.line(0, "Proxy Auto-Configuration functionality is not available.");
    return;
  }
  if (pacURL.empty()) {
    _log.line(0, "PAC URL is empty.");
    return;
  }
  int error = 0;
  delegate->executeProxyAutoConfiguration(pacURL, targetURL, &_pacProxies, &error);
  if (error != 0) {
    const bool executeFailed = error == 2;
    const std::string text = Poco::format("Could not %s proxy auto-configuration script.",
                                          std::string(executeFailed ? "execute" : "download"));
    _pacFailed = true;
    _context.notePacProblem(executeFailed, text);
    _log.line(0, text);
  }
  for (const ProxySpec& spec : _pacProxies) _list.push_back(&spec);
}

}  // namespace Tarnwick
