/*
 * Turns the settings file and the parent's credentials into one Settings message and keeps the
 * engine running on it. A reload, direct or from the timer, and a parent's request for credentials
 * both end in apply(), which checks the file, sets up the error log, builds the settings, and logs
 * and hands them over. Whether _server exists decides the course: the first apply() creates and
 * starts the engine even on a broken file, while later ones refuse a broken file and otherwise
 * reconfigure it. The remembered problems, log lines, port and time of the last keyring read let
 * repeated runs report and ask only when needed.
 */
#include "service/SettingsBridge.h"

#include <filesystem>

#include <Poco/Exception.h>
#include <Poco/PatternFormatter.h>

#include "platform/GroupContainer.h"
#include "service/SettingsFromDefaults.h"
#include "service/TWProxyAutoConfiguration.h"
#include "shared/Constants.h"
#include "shared/TarnwickModel.h"

#ifndef TARNWICK_SHORT_VERSION
#error "TARNWICK_SHORT_VERSION comes from the build"
#endif

namespace Tarnwick {

std::string describeListeners(const Statistics& statistics, uint32_t port) {
  const std::string v4 = "127.0.0.1:" + std::to_string(port), v6 = "[::1]:" + std::to_string(port);
  auto why = [](int state, const std::string& error) {
    if (state == AddressInUse) return std::string("the port is in use");
    return error.empty() ? std::string("it could not be bound") : error;
  };
  const bool four = statistics.ipv4State == Listening, six = statistics.ipv6State == Listening;
  if (four && six) return "Serving " + v4 + " and " + v6 + ".";
  if (four) return "Serving " + v4 + " only; " + v6 + ": " + why(statistics.ipv6State, statistics.ipv6Error) + ".";
  if (six) return "Serving " + v6 + " only; " + v4 + ": " + why(statistics.ipv4State, statistics.ipv4Error) + ".";
  return "Serving nothing: " + v4 + ": " + why(statistics.ipv4State, statistics.ipv4Error) + "; " + v6 + ": " +
         why(statistics.ipv6State, statistics.ipv6Error) + ".";
}

// A PAC URL wins over the specs, and the first HTTP spec wins among them. A spec of type NONE,
// which buildSettings writes for an empty host, falls through to the direct line. The ending "then
// direct" is fixed text; it holds because buildSettings sets try_direct in both cases.
std::string describeRoute(const Settings& settings) {
  for (const ForwardingRule& rule : settings.forwarding_rules()) {
    if (rule.identifier() != "default") continue;
    const ProxyConfig& config = rule.proxy_config();
    if (config.try_pac_url()) return "Route: the proxies of the PAC script " + config.pac_url() + ", then direct.";
    for (const ProxySpec& spec : config.specs())
      if (spec.type() == ProxyType::HTTP)
        return "Route: the parent proxy " + spec.host() + ":" + std::to_string(spec.port()) + ", then direct.";
  }
  return "Route: direct, without a parent proxy.";
}

SettingsBridge::SettingsBridge(std::shared_ptr<TarnwickDelegate> listener, int64_t maxConnections,
                               std::function<void()> statusMayHaveChanged)
    : _listener(std::move(listener)),
      _maxConnections(maxConnections),
      _statusMayHaveChanged(std::move(statusMayHaveChanged)) {}

SettingsBridge::~SettingsBridge() { cancelReload(); }

DefaultsSuite& SettingsBridge::groupDefaults() {
  // Opened on first use and then kept, so the returned reference stays good as long as the bridge
  // lives.
  if (!_groupDefaults) _groupDefaults = DefaultsSuite::applicationGroupSuite();
  return *_groupDefaults;
}

void SettingsBridge::log(const std::string& line) {
  if (_listener) _listener->log(line);
}

void SettingsBridge::logChanged(const std::string& topic, const std::string& line) {
  // try_emplace inserts a new topic together with its line, so the first line of a topic is logged
  // even though the stored text already equals it.
  auto [entry, added] = _lastLogged.try_emplace(topic, line);
  if (!added && entry->second == line) return;
  entry->second = line;
  log(line);
}

void SettingsBridge::logListeners() {
  if (_server) log(describeListeners(_server->GetStatistics(), _enginePort));
}

// Runs on each accepted reload while KeepErrorLog is on, replacing the file and its channel. A
// failure detaches the listener from its channel and goes to stderr, since the log itself is what
// failed; the service carries on.
void SettingsBridge::setUpErrorLog() {
  const std::optional<std::string> path = TWTarnwickModel::errorLogFilePath();
  try {
    // Thrown so that a missing path ends in the same handler as a file that cannot be opened; the
    // message then shows an empty path.
    if (!path) throw Poco::FileNotFoundException("there is no group container");
    if (auto container = GroupContainer::path()) removeOldErrorLogs(*container);
    GroupContainer::makeDirectories(std::filesystem::path(*path).parent_path().string());

    // AutoPtr takes over the reference that new creates, so an exception further down releases
    // both objects.
    Poco::AutoPtr<ErrorLogFile> file(new ErrorLogFile(*path));
    Poco::AutoPtr<Poco::PatternFormatter> formatter(new Poco::PatternFormatter);
    formatter->setProperty("pattern", "%H:%M:%S.%i %t");
    // PatternFormatter writes UTC unless told otherwise.
    formatter->setProperty("times", "local");
    // Opening now finds a file that cannot be written before any line is lost in it.
    file->open();
    // Stored only after open() succeeded, so a failed attempt leaves the previous _errorLog in
    // place for closeErrorLog().
    _errorLog = file;
    _formattingChannel = new Poco::FormattingChannel(formatter, file);
    if (_listener) _listener->setChannel(_formattingChannel);
  } catch (const Poco::Exception& e) {
    if (_listener) _listener->setChannel(nullptr);
    std::fprintf(stderr, "Failed to create error log file at '%s': %s\n", path ? path->c_str() : "",
                 e.displayText().c_str());
    return;
  } catch (const std::exception& e) {
    if (_listener) _listener->setChannel(nullptr);
    std::fprintf(stderr, "Failed to create error log file at '%s': %s\n", path ? path->c_str() : "", e.what());
    return;
  }
  // Once in the life of the bridge, and only after the channel is set; later reloads do not repeat
  // it.
  if (_listener && !_didAdvertiseVersionInLog) {
    _didAdvertiseVersionInLog = true;
    log("Service version " TARNWICK_SHORT_VERSION " build " TARNWICK_BUILD_NUMBER ".");
  }
}

void SettingsBridge::closeErrorLog() {
  if (!_errorLog) return;
  try {
    _errorLog->close();
  } catch (const std::exception&) {
  }
}

void SettingsBridge::noteSettingsProblem(const std::string& problem) {
  // An unchanged problem stays quiet, so the status callback runs only on a real change, including
  // the change back to empty.
  if (problem == _settingsProblem) return;
  _settingsProblem = problem;
  if (_statusMayHaveChanged) _statusMayHaveChanged();
}

void SettingsBridge::scheduleReload() {
  // Cancelling first pushes the reload back: requests at 0, 1 and 1.5 seconds give one reload at
  // 3.5 seconds.
  cancelReload();
  // The timer must not keep the bridge alive. The bridge has to be owned by a shared_ptr, or this
  // pointer is empty and the reload never happens.
  std::weak_ptr<SettingsBridge> weak = weak_from_this();
  _reloadTimer = Timer::scheduledTimer(kReloadSettingsDelay, false, [weak](Timer&) {
    if (auto self = weak.lock()) self->reload();
  });
}

void SettingsBridge::cancelReload() {
  if (auto timer = _reloadTimer.lock()) timer->invalidate();
}

void SettingsBridge::reload() { apply(findParentCredentials()); }

void SettingsBridge::parentAskedForCredentials() {
  // With credentials in force another look would add nothing, and before the first reload there is
  // no engine to give them to.
  if (_credentialsInForce || !_server) return;
  const auto now = std::chrono::steady_clock::now();
  if (_lastKeyringRead && now - *_lastKeyringRead < kKeyringRereadGap) return;
  const ParentCredentials found = findParentCredentials();
  // Taken again after the lookup, so a slow one does not use up the gap: a read from second 0 to
  // second 4 allows the next at second 9. apply() sets it too, so a reload also counts as a read.
  _lastKeyringRead = std::chrono::steady_clock::now();
  // An incomplete find is dropped, which spares the engine a pointless reconfiguration.
  if (found.complete()) apply(found);
}

void SettingsBridge::apply(const ParentCredentials& found) {
  DefaultsSuite& defaults = groupDefaults();
  const std::optional<std::string> broken = settingsFileProblem(defaults);
  // Returning here also leaves the credentials just found unapplied and _credentialsInForce as it
  // was.
  if (broken && _server) {
    // A file caught half-way through an edit, or one that cannot be read,
    // must not turn the parent off: what runs now stays, error log included.
    log("Keeping the settings in force: " + *broken + ".");
    noteSettingsProblem(*broken);
    return;
  }
  // Done before the lines below are logged, so that they reach the channel chosen here.
  if (defaults.boolForKey(kKeepErrorLogKey))
    setUpErrorLog();
  else if (_listener)
    _listener->setChannel(nullptr);  // the chain stays referenced until the next set-up

  const KeychainLookup& credentials = found.credentials;
  if (credentials.problem != _lastKeychainProblem && !credentials.problem.empty())
    log("No parent-proxy credentials from the keyring: " + credentials.problem + ".");
  // Stored even when empty, so that a problem which goes away and comes back is logged again.
  _lastKeychainProblem = credentials.problem;
  if (found.systemdProblem != _lastSystemdProblem && !found.systemdProblem.empty())
    log("No parent-proxy credentials from systemd: " + found.systemdProblem + ".");
  _lastSystemdProblem = found.systemdProblem;
  _credentialsInForce = found.complete();
  _lastKeyringRead = std::chrono::steady_clock::now();
  if (_listener) _listener->setCredentialsMissing(!_credentialsInForce);

  // At launch nothing is in force yet: the service starts as if the file
  // were empty, and says so until the file is mended.
  std::string problems;
  if (const std::optional<std::string> unreadable = defaults.fileProblem()) {
    problems = *unreadable;
    log("Starting with the default settings: " + *unreadable + ".");
  }
  // Each line from buildSettings goes to the log and, joined by spaces, into the problem shown in
  // the status.
  const Settings settings = buildSettings(defaults, credentials, _maxConnections, [&](const std::string& line) {
    log(line);
    problems += (problems.empty() ? "" : " ") + line;
  });
  // Logged only: a pattern that cannot match does not count as a settings problem.
  for (const std::string& line : unmatchableBypassPatterns(defaults)) log(line);

  std::error_code error;
  logChanged("file", "Settings file: " + defaults.filePath() +
                         (std::filesystem::exists(defaults.filePath(), error) ? "." : " (not there: the defaults)."));
  logChanged("route", describeRoute(settings));
  logChanged("credentials", describeCredentials(found));

  // Must be read before the server is created, because its existence is the only mark of an
  // earlier run.
  const bool firstRun = !_server;
  if (firstRun) {
    _server.reset(CreateServer());
    _server->setEventListener(_listener);
    _server->setProxyAutoConfigurationDelegate(_listener);
  }
  if (_listener) _listener->setOwnPort(static_cast<uint16_t>(settings.server().port()));
  // A new port restarts the engine, which waits here for the requests in
  // progress; those waiting for a PAC answer from this thread get none.
  const bool restarts = !firstRun && settings.server().port() != _enginePort;
  // Overwritten only after the comparison above, and before logListeners(), which reads it.
  _enginePort = settings.server().port();
  // While this is set, new PAC requests fail at once and waiting ones are answered with a failure.
  // Otherwise they would wait for this thread while it waits for them, until their own time limit.
  // It must be lifted right after SetSettings().
  if (restarts) TWProxyAutoConfiguration::setMainThreadHeld(true);
  _server->SetSettings(settings);
  if (restarts) TWProxyAutoConfiguration::setMainThreadHeld(false);
  if (restarts) logListeners();
  if (firstRun) {
    // Assigned directly rather than through noteSettingsProblem(), so that the callback runs once,
    // after Start(), whether or not there is a problem.
    _settingsProblem = problems;
    _server->Start();
    logListeners();
    if (_statusMayHaveChanged) _statusMayHaveChanged();
    if (_listener) _listener->postLatestRequests();
  } else {
    noteSettingsProblem(problems);
  }
}

}  // namespace Tarnwick
