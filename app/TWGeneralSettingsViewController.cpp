#include "app/TWGeneralSettingsViewController.h"

#include <QApplication>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "app/TWAppDefaults.h"
#include "app/TWControls.h"
#include "app/TWKeychainSecrets.h"
#include "app/TWLoginItem.h"
#include "app/TWPaneDefaults.h"
#include "app/TWPortField.h"
#include "app/TWRemoteHost.h"
#include "app/TWText.h"
#include "app/TWWorkspace.h"
#include "platform/DistributedNotificationCenter.h"
#include "platform/GroupContainer.h"
#include "platform/Identity.h"
#include "platform/RunningService.h"
#include "shared/Constants.h"
#include "shared/TarnwickModel.h"

namespace Tarnwick {

namespace {

// Sample values of the screenshot mode: clearly fictitious.
constexpr char kSamplePACURL[] = "http://wpad.brackwillow.example/wpad.dat";
constexpr char kSampleRemoteHost[] = "proxy.brackwillow.example";
constexpr char kSampleUsername[] = "ada.lindqvist";
constexpr char kSamplePassword[] = "brackwillow";

void writeNumber(DefaultsSuite& suite, const char* key, const std::optional<int64_t>& value) {
  if (value)
    suite.setInteger(key, *value);
  else
    suite.removeObject(key);
}

}  // namespace

TWGeneralSettingsViewController::TWGeneralSettingsViewController(QObject* parent) : TWPaneViewController(parent) {}

TWGeneralSettingsViewController::~TWGeneralSettingsViewController() {
  if (_statusReportObserver) DistributedNotificationCenter::defaultCenter().removeObserver(_statusReportObserver);
  if (_serviceStatusTimer) _serviceStatusTimer->stop();
}

QWidget* TWGeneralSettingsViewController::loadView() {
  auto* view = named(new TWGeneralSettingsView, "generalPane", TWText::withoutMnemonic(TWText::text("SettingsTab_General")));
  view->setDelegate(this);
  buildControls(view);
  return view;
}

void TWGeneralSettingsViewController::buildControls(TWGeneralSettingsView* view) {
  auto* layout = new QVBoxLayout(view);
  view->setMinimumWidth(480);

  // Service status and control.
  auto* status = new QGroupBox;
  status->setObjectName("serviceGroup");
  auto* statusLayout = new QVBoxLayout(status);
  auto* statusLine = new QHBoxLayout;
  // The labels are named by the texts they show, the icon by what its colour means.
  _statusIcon = plainLabel("statusIcon", QString(), QString(), TWLabelWrap::OneLine);
  _statusTextLabel = plainLabel("statusTextLabel", QString(), QString(), TWLabelWrap::OneLine);
  QFont bold = _statusTextLabel->font();
  bold.setBold(true);
  _statusTextLabel->setFont(bold);
  _startStopButton = named(new QPushButton, "startStopButton");
  statusLine->addWidget(_statusIcon);
  statusLine->addWidget(_statusTextLabel, 1);
  statusLine->addWidget(_startStopButton);
  statusLayout->addLayout(statusLine);
  _connectivityLabel = plainLabel("connectivityLabel", QString());
  statusLayout->addWidget(_connectivityLabel);
  _serviceProblemLabel = plainLabel("serviceProblemLabel", QString());
  _serviceProblemLabel->hide();
  statusLayout->addWidget(_serviceProblemLabel);
  _loginItemCheckBox = named(new QCheckBox(TWText::text("SettingsPage_LoginItem")), "loginItemCheckBox");
  statusLayout->addWidget(_loginItemCheckBox);
  layout->addWidget(status);

  // The local port. The fields are named by their labels (buddies).
  auto* local = new QFormLayout;
  _localPortField = named(new TWPortField, "localPortField");
  _localPortField->setMaximumWidth(90);
  _localPortField->setPlaceholderText(QString::number(TWTarnwickModel::kRegisteredLocalPort));
  local->addRow(TWText::text("SettingsPage_LocalPort_Label"), _localPortField);
  local->addRow(QString(), plainLabel("localPortNote", TWText::text("SettingsPage_LocalPort_Note")));
  layout->addLayout(local);

  // The parent proxy.
  auto* parent = new QGroupBox(TWText::text("SettingsPage_Parent_Title"));
  parent->setObjectName("parentGroup");
  auto* parentForm = new QFormLayout(parent);
  auto* hostLine = new QHBoxLayout;
  _remoteHostField = named(new QLineEdit, "remoteHostField");
  _remoteHostField->setPlaceholderText(TWText::text("SettingsPage_RemoteHost_Placeholder"));
  _remoteHostField->setMinimumWidth(300);
  _remoteHostProblemIcon = plainLabel("remoteHostProblemIcon", QString(),
                                      TWText::text("SettingsPage_RemoteHost_invalid_tooltip"), TWLabelWrap::OneLine);
  _remoteHostProblemIcon->setPixmap(problemIcon(view).pixmap(16, 16));
  _remoteHostProblemIcon->setToolTip(TWText::text("SettingsPage_RemoteHost_invalid_tooltip"));
  _remoteHostProblemIcon->hide();
  hostLine->addWidget(_remoteHostField, 1);
  hostLine->addWidget(_remoteHostProblemIcon);
  parentForm->addRow(fieldLabel(TWText::text("SettingsPage_RemoteHost_Label"), _remoteHostField), hostLine);
  _remotePortField = named(new TWPortField, "remotePortField");
  _remotePortField->setMaximumWidth(90);
  _remotePortField->setPlaceholderText(QString::number(TWTarnwickModel::kRegisteredRemotePort));
  parentForm->addRow(TWText::text("SettingsPage_RemotePort_Label"), _remotePortField);
  _usernameField = named(new QLineEdit, "usernameField");
  parentForm->addRow(TWText::text("SettingsPage_Username_Label"), _usernameField);
  _passwordField = named(new QLineEdit, "passwordField");
  _passwordField->setEchoMode(QLineEdit::Password);
  parentForm->addRow(TWText::text("SettingsPage_Password_Label"), _passwordField);
  _credentialsProblemLabel = plainLabel("credentialsProblemLabel", QString());
  _credentialsProblemLabel->hide();
  parentForm->addRow(QString(), _credentialsProblemLabel);

  // The PAC script, which replaces the host above when switched on.
  _usePACCheckBox = named(new QCheckBox(TWText::text("SettingsPage_UsePAC")), "usePACCheckBox");
  parentForm->addRow(_usePACCheckBox);
  auto* pacLine = new QHBoxLayout;
  _pacURLTextField = named(new QLineEdit, "pacURLTextField");
  _pacURLTextField->setPlaceholderText(TWText::text("SettingsPage_PACURL_Placeholder"));
  // An icon only: named for what it stands for.
  _pacErrorIcon = named(new QToolButton, "pacErrorIcon", TWText::text("SettingsPage_PACIcon_Accessible"));
  _pacErrorIcon->setIcon(problemIcon(view));
  _pacErrorIcon->setAutoRaise(true);
  _pacErrorIcon->hide();
  pacLine->addWidget(_pacURLTextField, 1);
  pacLine->addWidget(_pacErrorIcon);
  parentForm->addRow(fieldLabel(TWText::text("SettingsPage_PACURL_Label"), _pacURLTextField), pacLine);
  layout->addWidget(parent);
  layout->addStretch();

  // Actions: every edit ends in a save.
  connect(_localPortField, &TWPortField::portCommitted, this, [this] {
    takeFieldValues();
    handleAppGroupDefaultsChange();
  });
  connect(_remotePortField, &TWPortField::portCommitted, this, [this] {
    takeFieldValues();
    handleAppGroupDefaultsChange();
  });
  connect(_remoteHostField, &QLineEdit::editingFinished, this, [this] {
    takeFieldValues();
    updateRemoteHostProblem();
    handleAppGroupDefaultsChange();
  });
  connect(_usePACCheckBox, &QCheckBox::clicked, this, [this](bool on) {
    _useProxyAutoConfiguration = on;
    handlePACURLChange();
  });
  connect(_pacURLTextField, &QLineEdit::editingFinished, this, [this] {
    const QString normalised = normalisedPACURLString(_pacURLTextField->text());
    if (normalised != _pacURLTextField->text()) _pacURLTextField->setText(normalised);
    _proxyAutoConfigurationURLString = normalised;
    handlePACURLChange();
  });
  connect(_pacErrorIcon, &QToolButton::clicked, this, &TWGeneralSettingsViewController::displayPACExplanationSheet);
  auto credentialsEdited = [this] {
    _remoteUsername = _usernameField->text();
    _remotePassword = _passwordField->text();
    handleKeychainSecretsChange();
  };
  connect(_startStopButton, &QPushButton::clicked, this, &TWGeneralSettingsViewController::handleStartStopButton);
  connect(_loginItemCheckBox, &QCheckBox::clicked, this, [this](bool on) {
    const std::string problem = setLoginItemEnabled(on);
    if (!problem.empty()) showServiceProblem(QString::fromStdString(problem));
  });
  connect(_usernameField, &QLineEdit::editingFinished, this, credentialsEdited);
  connect(_passwordField, &QLineEdit::editingFinished, this, credentialsEdited);
}

void TWGeneralSettingsViewController::viewDidLoad() {
  if (isScreenshotMode()) {
    showScreenshotValues();
    return;
  }
  TWTarnwickModel::registerAppGroupDefaults();
  loadAppGroupDefaults();
  loadKeychainSecrets();
  loadLoginItemSettings();
  updateControls();
  updateServiceStatus();
  view()->setAcceptDrops(true);
  _statusReportObserver = DistributedNotificationCenter::defaultCenter().addObserver(
      kStatusReportNotification,
      [this](const std::string&, const std::optional<std::string>& object) { updateServiceStatus(&object); });
}

void TWGeneralSettingsViewController::showScreenshotValues() {
  const int64_t mode = screenshotMode();
  _localPort = 8079;
  _useProxyAutoConfiguration = mode == 2;
  _proxyAutoConfigurationURLString = QString(kSamplePACURL);
  _remoteHost = QString(kSampleRemoteHost);
  _remotePort = 8080;
  if (mode == 1) {
    _remoteUsername = QString(kSampleUsername);
    _remotePassword = QString(kSamplePassword);
  }
  _serviceRunning = true;
  _statusImage = TWStatusImage::Available;
  _statusText = TWText::text("SettingsPage_ServiceStatusText_Running");
  _startStopTitle = TWText::text("SettingsPage_ServiceStartStopButton_Stop");
  _connectivityStatus = TWText::filled("ServerStatus_WorkingWell", {{"{actual_local_port}", QString::number(*_localPort)},
                                                                   {"{last_used_auth}", mode == 1 ? "NTLM" : "Kerberos"}});
  _loginItemEnabled = true;
  updateControls();
}

void TWGeneralSettingsViewController::updateControls() {
  _localPortField->setPort(_localPort);
  _remotePortField->setPort(_remotePort);
  _remoteHostField->setText(_remoteHost.value_or(QString()));
  _usePACCheckBox->setChecked(_useProxyAutoConfiguration);
  _pacURLTextField->setText(_proxyAutoConfigurationURLString.value_or(QString()));
  _usernameField->setText(_remoteUsername.value_or(QString()));
  _passwordField->setText(_remotePassword.value_or(QString()));
  _loginItemCheckBox->setChecked(_loginItemEnabled);
  updateRemoteHostProblem();
  updateStatusControls();
}

// Saved as typed all the same: the service takes it for a host name.
void TWGeneralSettingsViewController::updateRemoteHostProblem() {
  const bool bare = isBareRemoteHost(_remoteHostField->text());
  setFieldProblem(_remoteHostField, bare ? QString() : TWText::text("SettingsPage_RemoteHost_invalid_tooltip"));
  _remoteHostProblemIcon->setVisible(!bare);
}

void TWGeneralSettingsViewController::updateStatusControls() {
  _statusIcon->setPixmap(statusPixmap(_statusImage));
  _statusIcon->setAccessibleName(TWText::text(statusImageMeaningKey(_statusImage)));
  _statusTextLabel->setText(_statusText);
  _connectivityLabel->setText(_connectivityStatus.value_or(QString()));
  _connectivityLabel->setVisible(_connectivityStatus.has_value());
  _startStopButton->setText(_startStopTitle.isEmpty() ? TWText::text("SettingsPage_ServiceStartStopButton_Start")
                                                      : _startStopTitle);
}

// The fields' texts into the pane's state; a port field only when it holds a port.
void TWGeneralSettingsViewController::takeFieldValues() {
  if (_localPortField->hasValidPort()) _localPort = _localPortField->port();
  if (_remotePortField->hasValidPort()) _remotePort = _remotePortField->port();
  if (_remoteHost || !_remoteHostField->text().isEmpty()) _remoteHost = _remoteHostField->text();
}

void TWGeneralSettingsViewController::viewDidAppear() {
  if (isScreenshotMode()) return;
  if (!_serviceStatusTimer) {
    _serviceStatusTimer = new QTimer(this);
    _serviceStatusTimer->setInterval(1000);
    connect(_serviceStatusTimer, &QTimer::timeout, this, [this] { updateServiceStatus(); });
  }
  _serviceStatusTimer->start();
  handlePACURLChange();
}

void TWGeneralSettingsViewController::viewWillDisappear() {
  if (_serviceStatusTimer) _serviceStatusTimer->stop();
  TWPaneViewController::viewWillDisappear();
}

void TWGeneralSettingsViewController::windowDidBecomeMain() {
  if (isScreenshotMode()) return;
  handlePACURLChange();
  loadLoginItemSettings();
}

void TWGeneralSettingsViewController::loadAppGroupDefaults() {
  DefaultsSuite suite = groupDefaults();
  _localPort = suite.integerForKey(kLocalPortKey);
  _useProxyAutoConfiguration = suite.boolForKey(kUseProxyAutoConfigurationKey);
  _proxyAutoConfigurationURLString = readText(suite, kProxyAutoConfigurationURLKey);
  _remoteHost = readText(suite, kRemoteHostKey);
  _remotePort = suite.integerForKey(kRemotePortKey);
  if (isViewLoaded()) updateControls();
}

void TWGeneralSettingsViewController::saveAppGroupDefaults() {
  DefaultsSuite suite = groupDefaults();
  writeNumber(suite, kLocalPortKey, _localPort);
  suite.setBool(kUseProxyAutoConfigurationKey, _useProxyAutoConfiguration);
  writeText(suite, kProxyAutoConfigurationURLKey, _proxyAutoConfigurationURLString);
  writeText(suite, kRemoteHostKey, _remoteHost);
  writeNumber(suite, kRemotePortKey, _remotePort);
  postReloadSettings(true);
}

void TWGeneralSettingsViewController::handlePACURLChange() {
  QTimer::singleShot(0, this, &TWGeneralSettingsViewController::didChangePACURL);
}

void TWGeneralSettingsViewController::didChangePACURL() {
  if (!isViewLoaded()) return;
  _pacURLState = Tarnwick::pacURLState(_useProxyAutoConfiguration, _proxyAutoConfigurationURLString.value_or(QString()),
                                       GroupContainer::path());
  // The icon opens the explanation of a file problem only.
  auto showProblem = [this](const char* tooltipKey, bool explains) {
    setFieldProblem(_pacURLTextField, TWText::text(tooltipKey));
    _pacErrorIcon->setToolTip(TWText::text(tooltipKey));
    _pacErrorIcon->setEnabled(explains);
    _pacErrorIcon->show();
  };
  switch (_pacURLState) {
    case TWPacURLState::Invalid:
      showProblem("PAC_URL_invalid_tooltip", false);
      break;
    case TWPacURLState::FileProblem:
      showProblem("PAC_file_problem_tooltip", true);
      break;
    case TWPacURLState::Normal:
      setFieldProblem(_pacURLTextField, QString());
      _pacErrorIcon->hide();
      break;
  }
  takeFieldValues();
  handleAppGroupDefaultsChange();
}

void TWGeneralSettingsViewController::displayPACExplanationSheet() {
  auto* sheet = new QMessageBox(QMessageBox::Warning, TWText::text("PAC_explanation_title"),
                                TWText::text("PAC_explanation_title"), QMessageBox::NoButton, view()->window());
  named(sheet, "pacExplanationSheet", TWText::text("PAC_explanation_title"));
  sheet->setInformativeText(TWText::text("PAC_explanation_message"));
  QPushButton* ok = sheet->addButton(TWText::text("PAC_explanation_ok_button"), QMessageBox::AcceptRole);
  ok->setObjectName("pacExplanationOkButton");
  QPushButton* reveal = sheet->addButton(TWText::text("PAC_explanation_reveal_button"), QMessageBox::ActionRole);
  reveal->setObjectName("pacExplanationRevealButton");
  sheet->setDefaultButton(ok);
  sheet->setWindowModality(Qt::WindowModal);
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  connect(sheet, &QMessageBox::buttonClicked, this, [reveal](QAbstractButton* clicked) {
    if (clicked != reveal) return;
    const std::optional<std::string> container = GroupContainer::path();
    if (!container) return;
    const QString path = QString::fromStdString(*container);
    TWWorkspace::revealInFileViewer(path, [path](bool shown) {
      // Without a file manager on the bus, the desktop's opener of folders.
      if (!shown) TWWorkspace::openURL(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
    });
  });
  sheet->open();
}

void TWGeneralSettingsViewController::didAcceptDropOfURL(const QUrl& url) {
  const QString text = url.isLocalFile() ? QUrl::fromLocalFile(url.toLocalFile()).toString(QUrl::FullyEncoded)
                                         : url.toString(QUrl::FullyEncoded);
  _proxyAutoConfigurationURLString = text;
  _pacURLTextField->setText(text);
  handlePACURLChange();
}

void TWGeneralSettingsViewController::loadKeychainSecrets() {
  std::optional<TWCredentials> found = TWKeychainSecrets::load();
  if (!found) return;
  _remoteUsername = found->username;
  _remotePassword = found->password;
}

void TWGeneralSettingsViewController::saveKeychainSecrets() {
  if (isScreenshotMode()) return;
  const std::string problem = TWKeychainSecrets::save({_remoteUsername, _remotePassword});
  if (problem.empty()) {
    _credentialsProblemLabel->hide();
  } else {
    qWarning("Tarnwick: the parent-proxy credentials were not saved: %s", problem.c_str());
    _credentialsProblemLabel->setText(TWText::filled("SettingsPage_CredentialsProblem",
                                                     {{"{reason}", QString::fromStdString(problem)}}));
    _credentialsProblemLabel->show();
  }
  postReloadSettings(false);
}

void TWGeneralSettingsViewController::showServiceProblem(const QString& text) {
  _serviceProblemLabel->setText(text);
  _serviceProblemLabel->setVisible(!text.isEmpty());
}

void TWGeneralSettingsViewController::updateServiceStatus(const std::optional<std::string>* report) {
  if (isScreenshotMode()) return;
  if (report) {
    // Anything but a JSON object leaves the last report in place.
    if (*report) {
      if (auto parsed = TWServiceControl::parseStatusReport(**report)) _latestServerStats = std::move(parsed);
    }
  }
  const TWRunningService running = TWServiceControl::runningService();
  _serviceRunning = running.pid.has_value();
  if (!running.busAvailable) {
    showServiceProblem(TWText::text("SettingsPage_NoBus"));
    _startStopButton->setEnabled(false);
  }
  if (!_serviceRunning) {
    _statusImage = TWStatusImage::None;
    _statusText = TWText::text("SettingsPage_ServiceStatusText_NotRunning");
    _startStopTitle = TWText::text("SettingsPage_ServiceStartStopButton_Start");
    _connectivityStatus.reset();
    updateStatusControls();
    emit serviceStatusUpdated();
    return;
  }
  checkServiceBuild(*running.pid);
  _statusText = TWText::text("SettingsPage_ServiceStatusText_Running");
  _startStopTitle = TWText::text("SettingsPage_ServiceStartStopButton_Stop");
  const TWServiceControl::Display display =
      TWServiceControl::displayFor(_latestServerStats ? _latestServerStats->serverStatus : std::optional<int64_t>(0));
  _statusImage = display.image;
  QString text = display.textKey ? TWText::text(display.textKey) : QString();
  text.replace("{requested_local_port}", _localPort ? QString::number(*_localPort) : QString());
  if (_latestServerStats) {
    text = TWText::filled(text, {{"{actual_local_port}", QString::fromStdString(_latestServerStats->text(kLocalPortKey))},
                                 {"{last_used_auth}",
                                  QString::fromStdString(_latestServerStats->text(kLastSuccessfulAuthMethodKey))},
                                 {"{last_error_text}",
                                  QString::fromStdString(_latestServerStats->text(kLastExceptionTextKey))}});
  } else {
    DistributedNotificationCenter::defaultCenter().post(kRequestStatusNotification);
  }
  _connectivityStatus = text;
  updateStatusControls();
  emit serviceStatusUpdated();
}

// A running service of another build than the one beside us is replaced
// once per pane: "stop", and with the login item on, the login item off and
// on again once the old service has left the bus, which starts ours.
void TWGeneralSettingsViewController::checkServiceBuild(uint32_t pid) {
  if (_restartAttempted || _versionCheckedPid == pid) return;
  _versionCheckedPid = pid;
  const std::optional<std::string> embedded = TWServiceControl::embeddedServiceVersion();
  if (!embedded || TWServiceControl::runningServiceVersion(pid) == embedded) return;
  _restartAttempted = true;
  qWarning("Tarnwick: the running service is another build than %s; replacing it", embedded->c_str());
  stopService();
  if (!_loginItemEnabled) return;
  QTimer::singleShot(1000, this, [this] {
    setLoginItemEnabled(false);
    QTimer::singleShot(500, this, [this] { startEmbeddedBuildOnceTheOldOneHasGone(50); });
  });
}

void TWGeneralSettingsViewController::startEmbeddedBuildOnceTheOldOneHasGone(int triesLeft) {
  if (triesLeft > 0 && busNameOwnerProcessId(kServiceBundleIdentifier)) {
    QTimer::singleShot(100, this, [this, triesLeft] { startEmbeddedBuildOnceTheOldOneHasGone(triesLeft - 1); });
    return;
  }
  const std::string problem = setLoginItemEnabled(true);
  if (!problem.empty()) showServiceProblem(QString::fromStdString(problem));
}

void TWGeneralSettingsViewController::handleStartStopButton() {
  if (isScreenshotMode()) return;
  _startStopButton->setEnabled(false);
  QTimer::singleShot(250, this, [this] {
    if (TWServiceControl::runningService().busAvailable) _startStopButton->setEnabled(true);
  });
  if (_serviceRunning)
    stopService();
  else
    startService();
}

void TWGeneralSettingsViewController::startService() {
  const std::string problem = TWServiceControl::launchService();
  showServiceProblem(problem.empty() ? QString()
                                     : TWText::filled("SettingsPage_LaunchFailed",
                                                      {{"{reason}", QString::fromStdString(problem)}}));
}

void TWGeneralSettingsViewController::stopService() {
  DistributedNotificationCenter::defaultCenter().post(kStopNotification);
}

void TWGeneralSettingsViewController::loadLoginItemSettings() {
  if (isScreenshotMode()) return;
  _loginItemEnabled = TWLoginItem::isEnabled();
  if (_loginItemCheckBox) _loginItemCheckBox->setChecked(_loginItemEnabled);
}

std::string TWGeneralSettingsViewController::setLoginItemEnabled(bool enabled) {
  _loginItemEnabled = enabled;
  if (_loginItemCheckBox) _loginItemCheckBox->setChecked(enabled);
  if (isScreenshotMode()) return "";
  std::string problem = TWLoginItem::setEnabled(enabled, TWServiceControl::embeddedServicePath());
  if (problem.empty() && enabled && !TWServiceControl::runningService().pid) problem = TWServiceControl::launchService();
  return problem;
}

}  // namespace Tarnwick
