#include "service/TWTarnwickServiceAppDelegate.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include <glib.h>

#include <Poco/JSON/Object.h>

#include "platform/DistributedNotificationCenter.h"
#include "platform/MainLoop.h"
#include "service/OpenFileLimit.h"
#include "shared/Constants.h"
#include "shared/TarnwickModel.h"

namespace Tarnwick {

namespace {

std::string validUTF8(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* made = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string result(made);
  g_free(made);
  return result;
}

}  // namespace

std::string statusReportJSON(const Statistics& statistics) {
  Poco::JSON::Object report;
  report.set(kServerStatusKey, static_cast<Poco::UInt32>(statistics.serverStatus));
  report.set(kLocalPortKey, static_cast<Poco::UInt16>(statistics.boundPort));
  report.set(kLastSuccessfulAuthMethodKey, validUTF8(statistics.lastSuccessfulAuthMethod));
  report.set(kLastExceptionTextKey, validUTF8(statistics.lastExceptionText));
  std::ostringstream text;
  report.stringify(text);
  return text.str();
}

std::shared_ptr<TWTarnwickServiceAppDelegate> TWTarnwickServiceAppDelegate::create() {
  std::shared_ptr<TWTarnwickServiceAppDelegate> delegate(new TWTarnwickServiceAppDelegate);
  delegate->observeCommands();
  return delegate;
}

TWTarnwickServiceAppDelegate::~TWTarnwickServiceAppDelegate() {
  for (unsigned token : _observerTokens) DistributedNotificationCenter::defaultCenter().removeObserver(token);
  if (auto timer = _reloadSettingsIfNeededTimer.lock()) timer->invalidate();
}

void TWTarnwickServiceAppDelegate::observeCommands() {
  auto& center = DistributedNotificationCenter::defaultCenter();
  std::weak_ptr<TWTarnwickServiceAppDelegate> weak = weak_from_this();
  auto observe = [&](const char* name,
                     std::function<void(TWTarnwickServiceAppDelegate&, const std::optional<std::string>&)> handler) {
    unsigned token = center.addObserver(name,
                                        [weak, handler](const std::string&, const std::optional<std::string>& object) {
                                          if (auto self = weak.lock()) handler(*self, object);
                                        });
    if (token) _observerTokens.push_back(token);
  };
  observe(kStopNotification, [](auto& self, auto&) { self.handleStopNotification(); });
  observe(kRestartNotification, [](auto& self, auto&) { self.handleRestartNotification(); });
  observe(kReloadSettingsNotification, [](auto& self, auto&) { self.handleReloadSettingsNotification(); });
  observe(kRequestStatusNotification, [](auto& self, auto&) { self.serverStatusDidChange(); });
  observe(kKeepPostingLatestRequestsNotification,
          [](auto& self, const std::optional<std::string>& object) { self.latestRequestsPing(object); });
}

DefaultsSuite& TWTarnwickServiceAppDelegate::groupDefaults() {
  if (!_groupDefaults) _groupDefaults = DefaultsSuite::applicationGroupSuite();
  return *_groupDefaults;
}

void TWTarnwickServiceAppDelegate::log(const std::string& line) {
  if (_eventListener) _eventListener->log(line);
}

void TWTarnwickServiceAppDelegate::applicationDidFinishLaunching() {
  _requestLoggerPtr = &Poco::Logger::get("full_requests");
  _requestLoggerPtr->setLevel(Poco::Message::PRIO_WARNING);
  _eventListener = std::make_shared<TarnwickDelegate>(kMinimumDumpedResultType, _requestLoggerPtr, weak_from_this());
  TWTarnwickModel::registerAppGroupDefaults();
  _groupDefaults = DefaultsSuite::applicationGroupSuite();

  ConnectionEstimate estimate = raiseOpenFileLimit();
  _maxConnections = estimate.maxConnections;

  reloadSettings();
  log(estimate.line);
  if (!DistributedNotificationCenter::defaultCenter().isConnected())
    log("No D-Bus session bus: the service runs without commands, status reports and latest requests.");
}

void TWTarnwickServiceAppDelegate::applicationWillTerminate() {
  if (_engineStop.joinable()) _engineStop.join();
  if (_eventListener) _eventListener->log("Tarnwick service exits.");
  // Whatever is still buffered reaches the file and the bus before the exit.
  if (_fileChannelPtr) {
    try {
      _fileChannelPtr->close();
    } catch (const std::exception&) {
    }
  }
  DistributedNotificationCenter::defaultCenter().flush();
}

void TWTarnwickServiceAppDelegate::terminate() {
  if (_terminating) return;
  _terminating = true;
  if (auto timer = _reloadSettingsIfNeededTimer.lock()) timer->invalidate();
  if (!_tarnwickServer) {
    MainLoop::quit();
    return;
  }
  _engineStop = std::thread([server = _tarnwickServer.get()] {
    server->Stop();
    MainLoop::postToMainThread([] { MainLoop::quit(); });
  });
}

void TWTarnwickServiceAppDelegate::handleStopNotification() { terminate(); }

void TWTarnwickServiceAppDelegate::handleRestartNotification() {
  // The default action of SIGUSR1 ends the process at once: no exit line,
  // no clean-up. Whoever started the service starts it again.
  kill(getpid(), SIGUSR1);
}

void TWTarnwickServiceAppDelegate::handleReloadSettingsNotification() {
  if (_terminating) return;
  if (auto timer = _reloadSettingsIfNeededTimer.lock()) timer->invalidate();
  std::weak_ptr<TWTarnwickServiceAppDelegate> weak = weak_from_this();
  _reloadSettingsIfNeededTimer = Timer::scheduledTimer(kReloadSettingsDelay, false, [weak](Timer&) {
    if (auto self = weak.lock()) self->reloadSettings();
  });
}

void TWTarnwickServiceAppDelegate::serverStatusDidChange() {
  if (!_tarnwickServer || _terminating) return;
  Statistics statistics = _tarnwickServer->GetStatistics();
  // A settings file that cannot be applied matters more than the engine's
  // last failure: the service runs on settings the user no longer sees.
  if (!_settingsProblem.empty()) statistics.lastExceptionText = _settingsProblem;
  DistributedNotificationCenter::defaultCenter().post(kStatusReportNotification, statusReportJSON(statistics));
}

void TWTarnwickServiceAppDelegate::latestRequestsPing(const std::optional<std::string>& object) {
  if (_eventListener) _eventListener->latestRequestsPing(object);
}

void TWTarnwickServiceAppDelegate::setLogChannel(Poco::AutoPtr<Poco::Channel> channel) {
  if (_eventListener)
    _eventListener->setChannel(channel);
  else if (_requestLoggerPtr)
    _requestLoggerPtr->setChannel(channel);
}

}  // namespace Tarnwick
