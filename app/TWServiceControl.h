// The service as the settings application sees it: whether it runs (the
// owner of its bus name, followed without waiting for the bus), its build
// (read off the GUI thread), starting the embedded copy (the TarnwickService
// beside this program), stopping it, its login item, the status reports it
// sends and the status that the window shows from them.
#pragma once

#include <QObject>
#include <QPointer>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <Poco/JSON/Object.h>

#include "app/TWServiceStatus.h"

class QTimer;

namespace Tarnwick {

class BusNameWatch;

// The status report's keys; "ServerStatus" read as an integer without
// wrapping (nothing for a huge, fractional or non-numeric value).
struct TWStatusReport {
  std::optional<int64_t> serverStatus;
  Poco::JSON::Object::Ptr object;
  // The key's value as text; the empty text when it is missing.
  std::string text(const char* key) const;
};

class TWServiceControl : public QObject {
  Q_OBJECT

 public:
  // The period of the status updates while the pane is shown.
  static constexpr int kStatusPeriodMs = 1000;

  // Starts following the service and its reports; the first update runs now.
  explicit TWServiceControl(QObject* parent = nullptr);
  ~TWServiceControl() override;

  const TWServiceStatus& status() const { return _status; }
  // The local port the user asked for, which fills "{requested_local_port}"
  // (the general pane tells it); a change updates the status.
  void setRequestedLocalPort(std::optional<int64_t> port);
  bool serviceRunning() const { return _status.running; }
  bool restartAttempted() const { return _restartAttempted; }
  bool loginItemEnabled() const { return _loginItemEnabled; }

  // The repeating status update, while the pane is shown.
  void startStatusTimer();
  void stopStatusTimer();

  // Keeps a new report (`report`: the object of a "status-report"), replaces
  // a service of another build once, and recomputes the status. Never waits
  // for the bus: it reads what the watch of the bus name last saw.
  void updateServiceStatus(const std::optional<std::string>* report = nullptr);

  // Stops a running service, starts one otherwise.
  void startOrStopService();
  void startService();
  void stopService();

  // The login item's state, read without registering anything.
  void loadLoginItemSettings();
  // Registers or removes the login item; enabling starts the embedded
  // service when none runs. A failure shows in the status's problem.
  void setLoginItemEnabled(bool enabled);

  static std::string embeddedServicePath();
  static std::optional<std::string> runningServiceVersion(uint32_t pid);
  static std::optional<std::string> embeddedServiceVersion();
  // Asks the bus, waiting for it: for the windowless import only.
  static bool serviceRunsNow();

  // Starts the embedded service (or `program`) detached: own session, no
  // arguments, stdio on /dev/null. Returns the problem, empty on success.
  static std::string launchService(const std::string& program = embeddedServicePath());

  // The report in a "status-report" object; nothing unless a JSON object.
  static std::optional<TWStatusReport> parseStatusReport(const std::string& text);

  // The image and text key of a status code; any other value (nothing
  // included) is yellow with no text.
  struct Display {
    TWStatusImage image;
    const char* textKey;  // nullptr: the empty text
  };
  static Display displayFor(std::optional<int64_t> code);

 signals:
  // After every status update and every new problem.
  void statusChanged();
  void loginItemChanged(bool enabled);

 private:
  void serviceOwnerChanged(std::optional<uint32_t> pid);
  void checkServiceBuild(uint32_t pid);
  void replaceServiceOfAnotherBuild();
  void startEmbeddedBuildOnceTheOldOneHasGone(int triesLeft);
  void showProblem(const QString& text);

  const bool _busAvailable;
  std::optional<uint32_t> _servicePid;  // as the watch last saw it
  std::optional<int64_t> _requestedLocalPort;
  std::optional<TWStatusReport> _latestServerStats;
  bool _restartAttempted = false;
  std::optional<uint32_t> _versionCheckedPid;  // the build check runs once per service process
  bool _loginItemEnabled = false;
  QString _problem;
  TWServiceStatus _status;
  QPointer<QTimer> _serviceStatusTimer;
  unsigned _statusReportObserver = 0;
  std::unique_ptr<BusNameWatch> _watch;
};

}  // namespace Tarnwick
