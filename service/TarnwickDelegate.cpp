#include "service/TarnwickDelegate.h"

#include "platform/MainLoop.h"
#include "service/TWTarnwickServiceAppDelegate.h"

namespace Tarnwick {

TarnwickDelegate::TarnwickDelegate(int minResultType, Poco::Logger* logger,
                                   std::weak_ptr<TWTarnwickServiceAppDelegate> appDelegate,
                                   LatestRequestsPublisher::Clock clock)
    : RequestLoggerPoco(minResultType, logger),
      _appDelegate(std::move(appDelegate)),
      _latestRequests(std::make_shared<LatestRequestsPublisher>(std::move(clock))),
      _pac([this](const std::string& line) { log(line); }) {}

void TarnwickDelegate::toMainThread(void (TWTarnwickServiceAppDelegate::*call)()) {
  MainLoop::postToMainThread([appDelegate = _appDelegate, call] {
    if (auto delegate = appDelegate.lock()) (delegate.get()->*call)();
  });
}

void TarnwickDelegate::requestFinished(const FinishedRequestInfo& info) {
  RequestLoggerPoco::requestFinished(info);
  _latestRequests->record(info);
  if (_credentialsMissing && info.parent_proxy_type() == ProxyType::HTTP &&
      info.result_type() >= RequestLogLevel::HTTP_4xx)
    toMainThread(&TWTarnwickServiceAppDelegate::parentAskedForCredentials);
}

bool TarnwickDelegate::wantsDump(const FinishedRequestInfo& info) {
  return RequestLoggerPoco::wantsDump(info) || _latestRequests->watched();
}

void TarnwickDelegate::statusChanged(uint32_t) {
  // The report reads the statistics afresh on the main loop.
  toMainThread(&TWTarnwickServiceAppDelegate::serverStatusDidChange);
}

void TarnwickDelegate::executeProxyAutoConfiguration(const std::string& pacURL, const std::string& targetURL,
                                                     std::vector<ProxySpec>* proxies, int* error) {
  const PacAnswer answer = _pac.answer(pacURL, targetURL, proxies);
  if (answer != PacAnswer::Proxies && error) *error = pacErrorCode(answer);
}

}  // namespace Tarnwick
