// The settings bridge of TWTarnwickServiceAppDelegate: the error-log chain,
// the engine's Settings from the shared defaults and the keychain, and the
// engine's creation and reconfiguration.
#include <cstdio>
#include <filesystem>

#include <Poco/Exception.h>

#include "platform/GroupContainer.h"
#include "platform/Keychain.h"
#include "service/SettingsFromDefaults.h"
#include "service/TWProxyAutoConfiguration.h"
#include "service/TWTarnwickServiceAppDelegate.h"
#include "shared/Constants.h"
#include "shared/TarnwickModel.h"

#ifndef TARNWICK_SHORT_VERSION
#error "TARNWICK_SHORT_VERSION comes from the build"
#endif

namespace Tarnwick {

void TWTarnwickServiceAppDelegate::setUpErrorLog() {
  const std::optional<std::string> path = TWTarnwickModel::errorLogFilePath();
  try {
    if (!path) throw Poco::FileNotFoundException("there is no group container");
    if (auto container = GroupContainer::path()) removeOldErrorLogs(*container);
    GroupContainer::makeDirectories(std::filesystem::path(*path).parent_path().string());

    _fileChannelPtr = new Poco::FileChannel(*path);
    _fileChannelPtr->setProperty("rotation", "daily");
    _fileChannelPtr->setProperty("archive", "timestamp");
    _fileChannelPtr->setProperty("purgeCount", "7");
    _formatterPtr = new Poco::PatternFormatter;
    _formatterPtr->setProperty("pattern", "%H:%M:%S.%i %t");
    _formatterPtr->setProperty("times", "local");
    _formattingChannelPtr = new Poco::FormattingChannel(_formatterPtr, _fileChannelPtr);
    // Opening now finds a file that cannot be written before any line is lost in it.
    _fileChannelPtr->open();
    setLogChannel(_formattingChannelPtr);
  } catch (const std::exception&) {
    setLogChannel(nullptr);
    std::fprintf(stderr, "Failed to create error log file at '%s'\n", path ? path->c_str() : "");
    return;
  }
  if (_eventListener && !_didAdvertiseVersionInLog) {
    _didAdvertiseVersionInLog = true;
    log("Service version " TARNWICK_SHORT_VERSION " build " TARNWICK_BUILD_NUMBER ".");
  }
}

void TWTarnwickServiceAppDelegate::noteSettingsProblem(const std::string& problem) {
  if (problem == _settingsProblem) return;
  _settingsProblem = problem;
  serverStatusDidChange();
}

void TWTarnwickServiceAppDelegate::reloadSettings() {
  DefaultsSuite& defaults = groupDefaults();
  const std::optional<std::string> broken = settingsFileProblem(defaults);
  if (broken && _tarnwickServer) {
    // A file caught half-way through an edit, or one that cannot be read,
    // must not turn the parent off: what runs now stays, error log included.
    log("Keeping the settings in force: " + *broken + ".");
    noteSettingsProblem(*broken);
    return;
  }
  if (defaults.boolForKey(kKeepErrorLogKey))
    setUpErrorLog();
  else
    setLogChannel(nullptr);  // the chain stays referenced until the next set-up

  const KeychainLookup credentials = Keychain::firstAccount(kKeychainServiceName);
  if (credentials.problem != _lastKeychainProblem && !credentials.problem.empty())
    log("No parent-proxy credentials from the keyring: " + credentials.problem + ".");
  _lastKeychainProblem = credentials.problem;

  // At launch nothing is in force yet: the service starts as if the file
  // were empty, and says so until the file is mended.
  std::string problems;
  if (const std::optional<std::string> unreadable = defaults.fileProblem()) {
    problems = *unreadable;
    log("Starting with the default settings: " + *unreadable + ".");
  }
  const Settings settings = buildSettings(defaults, credentials, _maxConnections, [&](const std::string& line) {
    log(line);
    problems += (problems.empty() ? "" : " ") + line;
  });

  const bool firstRun = !_tarnwickServer;
  if (firstRun) {
    _tarnwickServer.reset(CreateServer());
    _tarnwickServer->setEventListener(_eventListener);
    _tarnwickServer->setProxyAutoConfigurationDelegate(_eventListener);
  }
  if (_eventListener) _eventListener->setOwnPort(static_cast<uint16_t>(settings.server().port()));
  // A new port restarts the engine, which waits here for the requests in
  // progress; those waiting for a PAC answer from this thread get none.
  const bool restarts = !firstRun && settings.server().port() != _enginePort;
  _enginePort = settings.server().port();
  if (restarts) TWProxyAutoConfiguration::setMainThreadHeld(true);
  _tarnwickServer->SetSettings(settings);
  if (restarts) TWProxyAutoConfiguration::setMainThreadHeld(false);
  if (firstRun) {
    _settingsProblem = problems;
    _tarnwickServer->Start();
    serverStatusDidChange();
    if (_eventListener) _eventListener->postLatestRequests();
  } else {
    noteSettingsProblem(problems);
  }
}

}  // namespace Tarnwick
