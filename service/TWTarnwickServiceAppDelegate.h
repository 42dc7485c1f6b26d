// The service program's application object on the GLib main loop: the launch
// sequence, the five commands it obeys (stop, restart, reload-settings,
// request-status, keep-posting-latest-requests), the status report, the
// settings bridge from the shared defaults and the keychain to the engine,
// the error log and termination. Everything here runs on the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <Poco/AutoPtr.h>
#include <Poco/FileChannel.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/PatternFormatter.h>

#include "Core/Server.h"
#include "platform/DefaultsSuite.h"
#include "platform/Timer.h"
#include "service/TarnwickDelegate.h"

namespace Tarnwick {

// A burst of "reload-settings" leads to one reload this long after the last.
inline constexpr double kReloadSettingsDelay = 2.0;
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
  void handleReloadSettingsNotification();
  // Posts "status-report"; nothing before the engine exists.
  void serverStatusDidChange();
  void latestRequestsPing(const std::optional<std::string>& object);

  // The settings bridge: error log, Settings from defaults and keychain, engine.
  void reloadSettings();

  DefaultsSuite& groupDefaults();

 private:
  TWTarnwickServiceAppDelegate() = default;
  void observeCommands();
  void setUpErrorLog();
  void setLogChannel(Poco::AutoPtr<Poco::Channel> channel);
  // Shows `problem` (empty: none) in the status reports from now on, and
  // posts a report when it changed.
  void noteSettingsProblem(const std::string& problem);
  void log(const std::string& line);

  // Declared in the reverse of the order in which they are released.
  Poco::Logger* _requestLoggerPtr = nullptr;  // kept by the logger registry
  std::shared_ptr<TarnwickDelegate> _eventListener;
  int64_t _maxConnections = 0;
  std::unique_ptr<Server> _tarnwickServer;
  uint32_t _enginePort = 0;  // of the settings last given to the engine
  Poco::AutoPtr<Poco::FileChannel> _fileChannelPtr;
  Poco::AutoPtr<Poco::FormattingChannel> _formattingChannelPtr;
  Poco::AutoPtr<Poco::PatternFormatter> _formatterPtr;
  std::weak_ptr<Timer> _reloadSettingsIfNeededTimer;
  bool _didAdvertiseVersionInLog = false;
  std::string _lastKeychainProblem;
  // What the last reload found wrong with the settings file; while set, the
  // status reports carry it as their exception text.
  std::string _settingsProblem;
  std::vector<unsigned> _observerTokens;
  std::optional<DefaultsSuite> _groupDefaults;
  // From terminate on, the main thread no longer calls into the engine.
  bool _terminating = false;
  std::thread _engineStop;
};

// The "status-report" object: compact JSON with exactly "ServerStatus",
// "LocalPort", "LastSuccessfulAuthMethod" and "LastExceptionText". Bytes of
// the texts that are not UTF-8 become U+FFFD.
std::string statusReportJSON(const Statistics& statistics);

}  // namespace Tarnwick
