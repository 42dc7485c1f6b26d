#include <memory>

#include <Poco/Exception.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetException.h>

#include "Core/LocalhostDetector.h"
#include "Core/RequestHandlerBase.h"

namespace Tarnwick {

namespace {

// Addresses whose connections end at this machine's loopback listeners: the
// loopback ranges, and the unspecified addresses, which Linux connects to
// the loopback.
bool isLoopbackAddress(const std::string& host) {
  Poco::Net::IPAddress address;
  if (!Poco::Net::IPAddress::tryParse(host, address)) return false;
  if (address.isLoopback() || address.isWildcard()) return true;
  return address.isIPv4Mapped() && address.toString().rfind("::ffff:127.", 0) == 0;
}

}  // namespace

std::string RequestHandlerBase::ownListenerLoop() const {
  const uint16_t own = _context->listeningPort();
  if (own == 0) return {};
  std::string host;
  uint32_t port;
  if (_viaParent) {
    host = _currentParent.host();
    port = _currentParent.port();
  } else {
    host = _targetHost;
    port = _targetPort;
  }
  if (port != own) return {};
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!isLoopbackAddress(host) && !_context->localhostDetector().isLocalhost(host)) return {};
  if (_viaParent)
    return Poco::format("The parent proxy %s is Tarnwick's own listener: the request would come back here",
                        describeCandidate(_currentParent));
  return Poco::format("The target %s:%d is Tarnwick's own listener: the request would come back here", _targetHost,
                      static_cast<int>(_targetPort));
}

std::string RequestHandlerBase::describeCandidate(const ProxySpec& spec) {
  if (spec.type() == ProxyType::NONE) return "direct connection";
  return Poco::format("http://%s:%d", spec.host(), static_cast<int>(spec.port()));
}

void RequestHandlerBase::DownloadAndExecutePACURL(const std::string& pacURL, std::vector<ProxySpec>* candidates) {
  const std::shared_ptr<ProxyAutoConfigurationDelegate> delegate = _context->pacDelegate();
  if (!delegate) {
    dumpLine(0, "Proxy Auto-Configuration functionality is not available.");
    return;
  }
  if (pacURL.empty()) {
    dumpLine(0, "PAC URL is empty.");
    return;
  }
  std::vector<ProxySpec> proxies;
  int error = 0;
  delegate->executeProxyAutoConfiguration(pacURL, _targetURL, &proxies, &error);
  if (error != 0) {
    const bool executeFailed = error == 2;
    _context->updateStatistics([executeFailed](Statistics& statistics) {
      statistics.serverStatus = executeFailed ? PACExecuteProblem : PACDownloadProblem;
    });
    dumpFormattedLine(0, "Could not %s proxy auto-configuration script.",
                      std::string(executeFailed ? "execute" : "download"));
  }
  candidates->insert(candidates->end(), proxies.begin(), proxies.end());
}

void RequestHandlerBase::tryCandidates(const ProxyConfig& config) {
  if (_settings.server().connect_localhost_directly())
    _targetIsLocal = _context->localhostDetector().isLocalhost(_targetHost);

  // The boundaries only choose each candidate's dump line.
  std::vector<ProxySpec> candidates;
  size_t pacCount = 0;
  size_t configEnd = 0;
  size_t total = 0;
  if (config.try_pac_url() && !_targetIsLocal) {
    DownloadAndExecutePACURL(config.pac_url(), &candidates);
    pacCount = candidates.size();
  }
  if (!config.specs().empty() && !_targetIsLocal) {
    candidates.insert(candidates.end(), config.specs().begin(), config.specs().end());
    configEnd = candidates.size();
  }
  if (config.try_direct() || _targetIsLocal) {
    candidates.emplace_back();
    total = candidates.size();
  }

  bool directTried = false;
  std::unique_ptr<Poco::Exception> lastFailure;
  for (size_t i = 0; i < candidates.size(); ++i) {
    _currentParent = candidates[i];
    _viaParent = !_targetIsLocal && _currentParent.type() != ProxyType::NONE;
    if (!_viaParent) {
      // At most one direct attempt per request.
      if (directTried) break;
      directTried = true;
    }
    if (_targetIsLocal)
      dumpFormattedLine(0, "Not using parent proxy because target host '%s' is localhost.", _targetHost);
    else if (i < pacCount)
      dumpFormattedLine(0, "Assigned parent %s from PAC.", describeCandidate(_currentParent));
    else if (i < configEnd)
      dumpFormattedLine(0, "Assigned parent %s from config.", describeCandidate(_currentParent));
    else if (i < total)
      dumpLine(0, "Last resort direct connection.");

    // A loop through this engine would take a worker and a connection per
    // round until the machine runs out of them; such a candidate is never tried.
    if (const std::string loop = ownListenerLoop(); !loop.empty()) {
      dumpFormattedLine(1, "%s.", loop);
      _context->updateStatistics([&loop](Statistics& statistics) {
        statistics.serverStatus = ConnectionFailing;
        statistics.lastExceptionText = loop;
      });
      lastFailure.reset(new Poco::Net::NetException(loop));
      _parentFailed = _parentFailed || _viaParent;
      continue;
    }
    try {
      tryCandidate();
    } catch (const Poco::Exception& e) {
      dumpFormattedLine(1, "%s.", e.displayText());
      lastFailure.reset(e.clone());
      _parentFailed = _parentFailed || _viaParent;
    }
    // A candidate that failed after its response went out ends the loop too:
    // nothing can be sent a second time.
    if (clientResponseSent()) return;
  }
  if (lastFailure) lastFailure->rethrow();
}

}  // namespace Tarnwick
