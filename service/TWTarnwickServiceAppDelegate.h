// The service program's application object on the GLib main loop: the launch
// sequence, the five commands it obeys (stop, restart, reload-settings,
// request-status, keep-posting-latest-requests), the status report and
// termination. The settings, the engine and the error log are the
// SettingsBridge's. Everything here runs on the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Logger.h>

#include "Core/Server.h"
#include "service/SettingsBridge.h"
#include "service/TarnwickDelegate.h"

namespace Tarnwick {

// The result types at and above which a finished request is dumped (HTTP_5xx).
inline constexpr int kMinimumDumpedResultType = 5;

class TWTarnwickServiceAppDelegate : public std::enable_shared_from_this<TWTarnwickServiceAppDelegate> {
 public:
  // A delegate that observes the command notifications.
  static std::shared_ptr<TWTarnwickServiceAppDelegate> create();
  ~TWTarnwickServiceAppDelegate();
  TWTarnwickServiceAppDelegate(const TWTarnwickServiceAppDelegate&) = delete;
  TWTarnwickServiceAppDelegate& operator=(const TWTarnwickServiceAppDelegate&) = delete;

  // Called by the main loop once it runs.
  void applicationDidFinishLaunching();
  // Writes the exit line and flushes the log and the bus connection.
  void applicationWillTerminate();
  // The orderly end: the engine stops (waiting for the requests in progress,
  // within its grace) on a thread of its own while the main loop goes on
  // answering their PAC questions; then the main loop stops and
  // applicationWillTerminate runs.
  void terminate();

  void handleStopNotification();
  void handleRestartNotification();
  // Also SIGHUP's.
  void handleReloadSettingsNotification();
  // Posts "status-report"; nothing before the engine exists.
  void serverStatusDidChange();
  void latestRequestsPing(const std::optional<std::string>& object);
  // A request through a parent failed while no credentials are in force.
  void parentAskedForCredentials();

  void log(const std::string& line);

 private:
  TWTarnwickServiceAppDelegate() = default;
  void observeCommands();

  // Declared in the reverse of the order in which they are released.
  Poco::Logger* _requestLoggerPtr = nullptr;  // kept by the logger registry
  std::shared_ptr<TarnwickDelegate> _eventListener;
  std::shared_ptr<SettingsBridge> _settings;
  std::vector<unsigned> _observerTokens;
  // From terminate on, the main thread no longer calls into the engine.
  bool _terminating = false;
  std::thread _engineStop;
};
// The "status-report" object: compact JSON with exactly "ServerStatus",
// "LocalPort", "LastSuccessfulAuthMethod" and "LastExceptionText". Bytes of
// the texts that are not UTF-8 become U+FFFD.
std::string statusReportJSON(const Statistics& statistics);

}  // namespace Tarnwick
