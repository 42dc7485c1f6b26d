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

void TWTarnwickServiceAppDelegate::log(const std::string& line) {
  if (_eventListener) _eventListener->log(line);
}

void TWTarnwickServiceAppDelegate::applicationDidFinishLaunching() {
  _requestLoggerPtr = &Poco::Logger::get("full_requests");
  _requestLoggerPtr->setLevel(Poco::Message::PRIO_WARNING);
  _eventListener = std::make_shared<TarnwickDelegate>(kMinimumDumpedResultType, _requestLoggerPtr, weak_from_this());
  TWTarnwickModel::registerAppGroupDefaults();

  ConnectionEstimate estimate = raiseOpenFileLimit();
  std::weak_ptr<TWTarnwickServiceAppDelegate> weak = weak_from_this();
  _settings = std::make_shared<SettingsBridge>(_eventListener, estimate.maxConnections, [weak] {
    if (auto self = weak.lock()) self->serverStatusDidChange();
  });
  _settings->reload();
  log(estimate.line);
  if (!DistributedNotificationCenter::defaultCenter().isConnected())
    log("No D-Bus session bus: the service runs without commands, status reports and latest requests; "
        "SIGHUP reloads the settings.");
}

void TWTarnwickServiceAppDelegate::applicationWillTerminate() {
  if (_engineStop.joinable()) _engineStop.join();
  if (_eventListener) _eventListener->log("Tarnwick service exits.");
  // Whatever is still buffered reaches the file and the bus before the exit.
  if (_settings) _settings->closeErrorLog();
  DistributedNotificationCenter::defaultCenter().flush();
}

void TWTarnwickServiceAppDelegate::terminate() {
  if (_terminating) return;
  _terminating = true;
  Server* server = _settings ? _settings->server() : nullptr;
  if (_settings) _settings->cancelReload();
  if (!server) {
    MainLoop::quit();
    return;
  }
  _engineStop = std::thread([server] {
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
  if (_terminating || !_settings) return;
  _settings->scheduleReload();
}

void TWTarnwickServiceAppDelegate::parentAskedForCredentials() {
  if (_terminating || !_settings) return;
  _settings->parentAskedForCredentials();
}

void TWTarnwickServiceAppDelegate::serverStatusDidChange() {
  if (!_settings || !_settings->server() || _terminating) return;
  Statistics statistics = _settings->server()->GetStatistics();
  // A settings file that cannot be applied matters more than the engine's
  // last failure: the service runs on settings the user no longer sees.
  if (!_settings->settingsProblem().empty()) statistics.lastExceptionText = _settings->settingsProblem();
  DistributedNotificationCenter::defaultCenter().post(kStatusReportNotification, statusReportJSON(statistics));
  if (statistics.serverStatus == AuthFailing) _settings->parentAskedForCredentials();
}

void TWTarnwickServiceAppDelegate::latestRequestsPing(const std::optional<std::string>& object) {
  if (_eventListener) _eventListener->latestRequests().ping(object);
}

}  // namespace Tarnwick
