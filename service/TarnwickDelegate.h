// The engine's listener and PAC delegate in the service: a thin part that
// hands each call to the part whose job it is. Log lines and dumps go to
// RequestLoggerPoco (the error log and stderr), finished requests to the
// LatestRequestsPublisher, status changes to the main loop (the status
// report), PAC questions to the PacAnswerer. A request through a parent that
// failed while no credentials are in force tells the main loop, which may
// find them in the keyring by now.
#pragma once

#include <atomic>
#include <memory>

#include "Core/Server.h"
#include "service/LatestRequestsPublisher.h"
#include "service/PacAnswerer.h"
#include "service/RequestLoggerPoco.h"

namespace Tarnwick {

class TWTarnwickServiceAppDelegate;

class TarnwickDelegate final : public RequestLoggerPoco, public ProxyAutoConfigurationDelegate {
 public:
  TarnwickDelegate(int minResultType, Poco::Logger* logger, std::weak_ptr<TWTarnwickServiceAppDelegate> appDelegate,
                   LatestRequestsPublisher::Clock clock = std::chrono::steady_clock::now);
  ~TarnwickDelegate() = default;

  // Never throws.
  void requestFinished(const FinishedRequestInfo& info) override;
  // The dumps that the error log writes, and every dump while the settings
  // window watches the latest requests.
  bool wantsDump(const FinishedRequestInfo& info) override;
  // Asks the main loop to post a status report; never waits for it.
  void statusChanged(uint32_t serverStatus) override;
  void executeProxyAutoConfiguration(const std::string& pacURL, const std::string& targetURL,
                                     std::vector<ProxySpec>* proxies, int* error) override;

  // Set by the settings bridge: no user name and password are in force.
  void setCredentialsMissing(bool missing) { _credentialsMissing = missing; }

  LatestRequestsPublisher& latestRequests() { return *_latestRequests; }
  PacAnswerer& pac() { return _pac; }
  // The port the engine listens on: a PAC URL there is never fetched.
  void setOwnPort(uint16_t port) { _pac.setOwnPort(port); }
  void postLatestRequests() { _latestRequests->post(); }

 private:
  void toMainThread(void (TWTarnwickServiceAppDelegate::*call)());

  const std::weak_ptr<TWTarnwickServiceAppDelegate> _appDelegate;
  const std::shared_ptr<LatestRequestsPublisher> _latestRequests;
  PacAnswerer _pac;
  std::atomic<bool> _credentialsMissing{false};
};

}  // namespace Tarnwick
