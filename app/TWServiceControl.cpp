#include "app/TWServiceControl.h"

#include <sys/stat.h>

#include <Poco/JSON/Parser.h>
#include <QCoreApplication>
#include <QDir>
#include <QFutureWatcher>
#include <QProcess>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <limits>

#include "app/TWLoginItem.h"
#include "app/TWText.h"
#include "platform/DistributedNotificationCenter.h"
#include "platform/Identity.h"
#include "platform/RunningService.h"
#include "platform/status/ServerStatus.h"
#include "shared/Constants.h"
#include "shared/TarnwickModel.h"

namespace Tarnwick {

namespace {

// The builds of the running and the embedded service, as read from their executables.
struct Builds {
  std::optional<std::string> running;
  std::optional<std::string> embedded;
  bool runningGone = false;  // the process left before its build was read
};

bool processExists(uint32_t pid) {
  struct stat info {};
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &info) == 0;
}

}  // namespace

// A missing key, a JSON null and a value that Poco cannot convert all give the empty text, so a
// caller cannot tell them apart. A number is converted: 8 becomes "8".
std::string TWStatusReport::text(const char* key) const {
  if (!object || !object->has(key)) return "";
  const Poco::Dynamic::Var value = object->get(key);
  if (value.isEmpty()) return "";
  try {
    return value.convert<std::string>();
  } catch (const Poco::Exception&) {
    return "";
  }
}

TWServiceControl::TWServiceControl(QObject* parent)
    : QObject(parent), _busAvailable(DistributedNotificationCenter::defaultCenter().isConnected()) {
  _loginItemEnabled = TWLoginItem::isEnabled();
  updateServiceStatus();
  if (!_busAvailable) return;
  _watch = std::make_unique<BusNameWatch>(kServiceBundleIdentifier,
                                          [this](std::optional<uint32_t> pid) { serviceOwnerChanged(pid); });
  _statusReportObserver = DistributedNotificationCenter::defaultCenter().addObserver(
      kStatusReportNotification,
      [this](const std::string&, const std::optional<std::string>& object) { updateServiceStatus(&object); });
}

TWServiceControl::~TWServiceControl() {
  if (_statusReportObserver) DistributedNotificationCenter::defaultCenter().removeObserver(_statusReportObserver);
}

void TWServiceControl::setRequestedLocalPort(std::optional<int64_t> port) {
  if (port == _requestedLocalPort) return;
  _requestedLocalPort = port;
  updateServiceStatus();
}

void TWServiceControl::startStatusTimer() {
  if (!_serviceStatusTimer) {
    _serviceStatusTimer = new QTimer(this);
    _serviceStatusTimer->setObjectName("serviceStatusTimer");
    _serviceStatusTimer->setInterval(kStatusPeriodMs);
    connect(_serviceStatusTimer, &QTimer::timeout, this, [this] { updateServiceStatus(); });
  }
  _serviceStatusTimer->start();
}

void TWServiceControl::stopStatusTimer() {
  if (_serviceStatusTimer) _serviceStatusTimer->stop();
}

void TWServiceControl::serviceOwnerChanged(std::optional<uint32_t> pid) {
  _servicePid = pid;
  updateServiceStatus();
}

void TWServiceControl::updateServiceStatus(const std::optional<std::string>* report) {
  // Anything but a JSON object leaves the last report in place.
  if (report && *report) {
    if (auto parsed = parseStatusReport(**report)) _latestServerStats = std::move(parsed);
  }
  _status.running = _servicePid.has_value();
  _status.canControl = _busAvailable;
  _status.problem = _busAvailable ? _problem : TWText::text("SettingsPage_NoBus");
  if (!_status.running) {
    _status.image = TWStatusImage::None;
    _status.statusText = TWText::text("SettingsPage_ServiceStatusText_NotRunning");
    _status.startStopTitle = TWText::text("SettingsPage_ServiceStartStopButton_Start");
    _status.connectivity.reset();
    emit statusChanged();
    return;
  }
  checkServiceBuild(*_servicePid);
  _status.statusText = TWText::text("SettingsPage_ServiceStatusText_Running");
  _status.startStopTitle = TWText::text("SettingsPage_ServiceStartStopButton_Stop");
  const std::optional<int64_t> code = _latestServerStats ? _latestServerStats->serverStatus : int64_t(Unknown);
  const Display display = displayFor(code);
  _status.image = display.image;
  const char* textKey = display.textKey;
  // A parent that asked for no credentials leaves no method to name.
  if (code == int64_t(WorkingWell) && _latestServerStats &&
      _latestServerStats->text(kLastSuccessfulAuthMethodKey).empty())
    textKey = "ServerStatus_WorkingWellWithoutAuth";
  QString text = textKey ? TWText::text(textKey) : QString();
  text.replace("{requested_local_port}", _requestedLocalPort ? QString::number(*_requestedLocalPort) : QString());
  if (_latestServerStats) {
    text = TWText::filled(
        text, {{"{actual_local_port}", QString::fromStdString(_latestServerStats->text(kLocalPortKey))},
               {"{last_used_auth}", QString::fromStdString(_latestServerStats->text(kLastSuccessfulAuthMethodKey))},
               {"{last_error_text}", QString::fromStdString(_latestServerStats->text(kLastExceptionTextKey))}});
  } else {
    DistributedNotificationCenter::defaultCenter().post(kRequestStatusNotification);
  }
  _status.connectivity = text;
  emit statusChanged();
}

// A running service of another build than the one beside us is replaced
// once: "stop", and with the login item on, the login item off and on again
// once the old service has left the bus, which starts ours. The builds are
// read from the executables off the GUI thread.
void TWServiceControl::checkServiceBuild(uint32_t pid) {
  if (_restartAttempted || _versionCheckedPid == pid) return;
  _versionCheckedPid = pid;
  auto* reading = new QFutureWatcher<Builds>(this);
  connect(reading, &QFutureWatcher<Builds>::finished, this, [this, reading, pid] {
    reading->deleteLater();
    const Builds builds = reading->result();
    // Checked against what runs now: the service may have changed meanwhile.
    if (_restartAttempted || _servicePid != pid || builds.runningGone || !builds.embedded) return;
    if (builds.running == builds.embedded) return;
    qWarning("Tarnwick: the running service is another build than %s; replacing it", builds.embedded->c_str());
    replaceServiceOfAnotherBuild();
  });
  reading->setFuture(QtConcurrent::run([pid] {
    Builds builds{runningServiceVersion(pid), embeddedServiceVersion()};
    builds.runningGone = !builds.running && !processExists(pid);
    return builds;
  }));
}

void TWServiceControl::replaceServiceOfAnotherBuild() {
  _restartAttempted = true;
  stopService();
  if (!_loginItemEnabled) return;
  QTimer::singleShot(1000, this, [this] {
    setLoginItemEnabled(false);
    QTimer::singleShot(500, this, [this] { startEmbeddedBuildOnceTheOldOneHasGone(50); });
  });
}

// Polls what the watch of the bus name keeps, at most `triesLeft` times.
void TWServiceControl::startEmbeddedBuildOnceTheOldOneHasGone(int triesLeft) {
  if (triesLeft > 0 && _servicePid) {
    QTimer::singleShot(100, this, [this, triesLeft] { startEmbeddedBuildOnceTheOldOneHasGone(triesLeft - 1); });
    return;
  }
  setLoginItemEnabled(true);
}

void TWServiceControl::startOrStopService() {
  if (_status.running)
    stopService();
  else
    startService();
}

void TWServiceControl::startService() {
  const std::string problem = launchService();
  showProblem(problem.empty()
                  ? QString()
                  : TWText::filled("SettingsPage_LaunchFailed", {{"{reason}", QString::fromStdString(problem)}}));
}

void TWServiceControl::stopService() { DistributedNotificationCenter::defaultCenter().post(kStopNotification); }

void TWServiceControl::loadLoginItemSettings() {
  _loginItemEnabled = TWLoginItem::isEnabled();
  emit loginItemChanged(_loginItemEnabled);
}

void TWServiceControl::setLoginItemEnabled(bool enabled) {
  _loginItemEnabled = enabled;
  emit loginItemChanged(enabled);
  std::string problem = TWLoginItem::setEnabled(enabled, embeddedServicePath());
  if (problem.empty() && enabled && !_servicePid) problem = launchService();
  if (!problem.empty()) showProblem(QString::fromStdString(problem));
}

void TWServiceControl::showProblem(const QString& text) {
  if (text == _problem) return;
  _problem = text;
  if (_busAvailable) _status.problem = text;
  emit statusChanged();
}

std::string TWServiceControl::embeddedServicePath() {
  return QDir(QCoreApplication::applicationDirPath()).filePath("TarnwickService").toStdString();
}

std::optional<std::string> TWServiceControl::runningServiceVersion(uint32_t pid) {
  // The exe link leads to the file that the process is running, so the result can differ from the
  // embedded copy's version.
  return TWTarnwickModel::bundleVersionOfExecutable("/proc/" + std::to_string(pid) + "/exe");
}

std::optional<std::string> TWServiceControl::embeddedServiceVersion() {
  return TWTarnwickModel::bundleVersionOfExecutable(embeddedServicePath());
}

bool TWServiceControl::serviceRunsNow() {
  if (!DistributedNotificationCenter::defaultCenter().isConnected()) return false;
  // The name can outlive its process for a moment: the process must exist.
  const std::optional<uint32_t> pid = busNameOwnerProcessId(kServiceBundleIdentifier);
  return pid && processExists(*pid);
}

std::string TWServiceControl::launchService(const std::string& program) {
  QProcess process;
  process.setProgram(QString::fromStdString(program));
  process.setStandardInputFile(QProcess::nullDevice());
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  // Success means only that the process was started, not that it stays up or has taken its bus
  // name.
  if (process.startDetached()) return "";
  return process.errorString().toStdString();
}

std::optional<TWStatusReport> TWServiceControl::parseStatusReport(const std::string& text) {
  Poco::Dynamic::Var parsed;
  try {
    parsed = Poco::JSON::Parser().parse(text);
  } catch (const Poco::Exception&) {
    return std::nullopt;
  }
  if (parsed.type() != typeid(Poco::JSON::Object::Ptr)) return std::nullopt;
  TWStatusReport report;
  report.object = parsed.extract<Poco::JSON::Object::Ptr>();
  if (report.object->has(kServerStatusKey)) {
    const Poco::Dynamic::Var status = report.object->get(kServerStatusKey);
    try {
      if (status.isInteger() && status.isSigned()) {
        report.serverStatus = status.convert<Poco::Int64>();
      } else if (status.isInteger()) {
        const Poco::UInt64 value = status.convert<Poco::UInt64>();
        if (value <= static_cast<Poco::UInt64>(std::numeric_limits<int64_t>::max()))
          report.serverStatus = static_cast<int64_t>(value);
      }
    } catch (const Poco::Exception&) {
    }
  }
  return report;
}

TWServiceControl::Display TWServiceControl::displayFor(std::optional<int64_t> code) {
  using I = TWStatusImage;
  const std::optional<ServerStatus> status = code ? serverStatusFromCode(*code) : std::nullopt;
  if (!status) return {I::PartiallyAvailable, nullptr};
  switch (*status) {
    case Unknown: return {I::Available, "ServerStatus_Unknown"};
    case Stopped: return {I::PartiallyAvailable, "ServerStatus_Stopped"};
    case BindFailed: return {I::Unavailable, "ServerStatus_BindFailed"};
    case NoRequests: return {I::PartiallyAvailable, "ServerStatus_NoRequests"};
    case PACDownloadProblem: return {I::PartiallyAvailable, "ServerStatus_PACDownloadProblem"};
    case PACExecuteProblem: return {I::PartiallyAvailable, "ServerStatus_PACExecuteProblem"};
    case ConnectionFailing: return {I::Unavailable, "ServerStatus_ConnectionFailing"};
    case AuthFailing: return {I::PartiallyAvailable, "ServerStatus_AuthFailing"};
    case WorkingWell: return {I::Available, "ServerStatus_WorkingWell"};
    case Restarting: return {I::PartiallyAvailable, "ServerStatus_Restarting"};
    case ConnectingDirectly: return {I::Available, "ServerStatus_ConnectingDirectly"};
  }
  return {I::PartiallyAvailable, nullptr};
}

}  // namespace Tarnwick
