// The only place where the service turns what the user configured into the
// engine's configuration: the settings file and the parent's credentials
// (ParentCredentials) become one Settings message for the engine, which the
// bridge creates, starts and reconfigures. It also owns the error log
// (switched by "KeepErrorLog"), the coalescing reload timer, and the second
// look at the keyring when a parent asks for credentials that were not
// there. Everything here runs on the main thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <Poco/AutoPtr.h>
#include <Poco/FormattingChannel.h>

#include "Core/Server.h"
#include "platform/DefaultsSuite.h"
#include "platform/Timer.h"
#include "service/ErrorLogFile.h"
#include "service/ParentCredentials.h"
#include "service/TarnwickDelegate.h"

namespace Tarnwick {

// A burst of "reload-settings" leads to one reload this long after the last.
inline constexpr double kReloadSettingsDelay = 2.0;
// While the credentials are missing, the keyring is asked again when a parent
// wants them, at most once in this time: a desktop unlocks the keyring at
// login, often after the service started, and the next request after that
// should sign in; a keyring that does not answer costs the main loop up to
// its own timeout each time, so the asking is spaced.
inline constexpr std::chrono::seconds kKeyringRereadGap{5};

class SettingsBridge : public std::enable_shared_from_this<SettingsBridge> {
 public:
  // `statusMayHaveChanged` runs when the settings problem shown in the status
  // reports changes.
  SettingsBridge(std::shared_ptr<TarnwickDelegate> listener, int64_t maxConnections,
                 std::function<void()> statusMayHaveChanged);
  ~SettingsBridge();
  SettingsBridge(const SettingsBridge&) = delete;
  SettingsBridge& operator=(const SettingsBridge&) = delete;

  // Reads the settings file and the credentials and hands the engine the
  // result; the first call creates and starts the engine.
  void reload();
  // Re-arms the reload timer.
  void scheduleReload();
  void cancelReload();
  // A parent asked for credentials: when none are in force, look in the
  // keyring (and systemd's credentials) again, within kKeyringRereadGap,
  // and apply what appeared.
  void parentAskedForCredentials();

  // Nothing before the first reload.
  Server* server() const { return _server.get(); }
  // What the last reload found wrong with the settings file; empty: nothing.
  const std::string& settingsProblem() const { return _settingsProblem; }
  DefaultsSuite& groupDefaults();
  // Writes what is buffered and closes the error log.
  void closeErrorLog();

 private:
  void apply(const ParentCredentials& found);
  void setUpErrorLog();
  void noteSettingsProblem(const std::string& problem);
  // Logs `line` under `topic` only when it differs from the last one logged
  // for that topic, so that reloads repeat nothing that stayed the same.
  void logChanged(const std::string& topic, const std::string& line);
  void logListeners();
  void log(const std::string& line);

  const std::shared_ptr<TarnwickDelegate> _listener;
  const int64_t _maxConnections;
  const std::function<void()> _statusMayHaveChanged;
  std::unique_ptr<Server> _server;
  uint32_t _enginePort = 0;  // of the settings last given to the engine
  std::optional<DefaultsSuite> _groupDefaults;
  std::weak_ptr<Timer> _reloadTimer;
  Poco::AutoPtr<ErrorLogFile> _errorLog;
  Poco::AutoPtr<Poco::FormattingChannel> _formattingChannel;
  bool _didAdvertiseVersionInLog = false;
  std::string _lastKeychainProblem;
  std::string _lastSystemdProblem;
  bool _credentialsInForce = false;
  std::optional<std::chrono::steady_clock::time_point> _lastKeyringRead;
  std::string _settingsProblem;
  std::map<std::string, std::string> _lastLogged;
};

// How the engine's listeners came up on `port`, for the log and stderr:
// both, one and why not the other, or neither and why.
std::string describeListeners(const Statistics& statistics, uint32_t port);

// The route of the "default" rule, for the log: the parent, the PAC script or direct.
std::string describeRoute(const Settings& settings);

}  // namespace Tarnwick
