// The general pane: the local port, the parent proxy (host, port, user name
// and password), the PAC switch and URL, and the service's status with its
// Start/Stop button and login item. Every change is saved at once and the
// service is told to reload; the pane also saves each time it is shown and
// each time its window becomes the active one.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <cstdint>
#include <optional>

#include "app/TWGeneralSettingsView.h"
#include "app/TWPacURL.h"
#include "app/TWPaneViewController.h"
#include "app/TWServiceControl.h"
#include "app/TWStatusImage.h"

class QTimer;

namespace Tarnwick {

class TWPortField;

class TWGeneralSettingsViewController : public TWPaneViewController, public TWGeneralSettingsViewDelegate {
  Q_OBJECT

 public:
  explicit TWGeneralSettingsViewController(QObject* parent = nullptr);
  ~TWGeneralSettingsViewController() override;

  // The pane's state, as shown by its controls.
  std::optional<int64_t> localPort() const { return _localPort; }
  bool useProxyAutoConfiguration() const { return _useProxyAutoConfiguration; }
  std::optional<QString> proxyAutoConfigurationURLString() const { return _proxyAutoConfigurationURLString; }
  std::optional<QString> remoteHost() const { return _remoteHost; }
  std::optional<int64_t> remotePort() const { return _remotePort; }
  std::optional<QString> remoteUsername() const { return _remoteUsername; }
  std::optional<QString> remotePassword() const { return _remotePassword; }
  bool loginItemEnabled() const { return _loginItemEnabled; }
  bool serviceRunning() const { return _serviceRunning; }
  TWStatusImage statusImage() const { return _statusImage; }
  QString statusText() const { return _statusText; }
  std::optional<QString> connectivityStatus() const { return _connectivityStatus; }
  TWPacURLState pacURLState() const { return _pacURLState; }

  void viewDidAppear() override;
  void viewWillDisappear() override;
  void windowDidBecomeMain() override;

  void loadAppGroupDefaults() override;
  void saveAppGroupDefaults() override;

  // Schedules the PAC URL display and a save for the next turn of the loop.
  void handlePACURLChange();
  void displayPACExplanationSheet();
  void didAcceptDropOfURL(const QUrl& url) override;

  void loadKeychainSecrets();
  void saveKeychainSecrets();
  void handleKeychainSecretsChange() { saveKeychainSecrets(); }

  // Service control and status. `report`: the object of a "status-report".
  void updateServiceStatus(const std::optional<std::string>* report = nullptr);
  void handleStartStopButton();
  void startService();
  void stopService();
  void loadLoginItemSettings();
  // Registers or removes the login item; enabling starts the embedded
  // service when none runs. Returns the problem, empty on success.
  std::string setLoginItemEnabled(bool enabled);
  bool restartAttempted() const { return _restartAttempted; }

 signals:
  // After every status update.
  void serviceStatusUpdated();

 protected:
  QWidget* loadView() override;
  void viewDidLoad() override;

 private:
  void buildControls(TWGeneralSettingsView* view);
  void showScreenshotValues();
  void updateControls();
  void updateStatusControls();
  void updateRemoteHostProblem();
  void didChangePACURL();
  void takeFieldValues();
  void showServiceProblem(const QString& text);
  void checkServiceBuild(uint32_t pid);
  void startEmbeddedBuildOnceTheOldOneHasGone(int triesLeft);

  // Shared defaults of the pane.
  std::optional<int64_t> _localPort;
  bool _useProxyAutoConfiguration = false;
  std::optional<QString> _proxyAutoConfigurationURLString;
  std::optional<QString> _remoteHost;
  std::optional<int64_t> _remotePort;
  // Keychain item.
  std::optional<QString> _remoteUsername;
  std::optional<QString> _remotePassword;
  // Service.
  bool _loginItemEnabled = false;
  bool _serviceRunning = false;
  TWStatusImage _statusImage = TWStatusImage::None;
  QString _statusText;
  std::optional<QString> _connectivityStatus;
  QString _startStopTitle;
  TWPacURLState _pacURLState = TWPacURLState::Normal;
  std::optional<TWStatusReport> _latestServerStats;
  bool _restartAttempted = false;
  std::optional<uint32_t> _versionCheckedPid;  // the build check runs once per service process
  QPointer<QTimer> _serviceStatusTimer;
  unsigned _statusReportObserver = 0;

  QPointer<QLabel> _statusIcon, _statusTextLabel, _connectivityLabel, _credentialsProblemLabel, _serviceProblemLabel,
      _remoteHostProblemIcon;
  QPointer<QPushButton> _startStopButton;
  QPointer<QCheckBox> _loginItemCheckBox, _usePACCheckBox;
  QPointer<TWPortField> _localPortField, _remotePortField;
  QPointer<QLineEdit> _remoteHostField, _usernameField, _passwordField, _pacURLTextField;
  QPointer<QToolButton> _pacErrorIcon;
};

}  // namespace Tarnwick
