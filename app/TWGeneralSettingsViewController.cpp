/*
 * Keeps the pane's controls in step with the shared defaults and the credentials store, with the
 * members in between. Incoming values are put into the members and then shown by updateControls()
 * or showStoredCredentials(); edits go from the fields into the members and then to
 * handleAppGroupDefaultsChange() or, for user name and password, to the store. PAC changes go
 * through handlePACURLChange(), which shows the URL's state and saves on a later turn of the event
 * loop. loadView() has to build the controls before viewDidLoad() fills them. With a screenshot
 * sample, viewDidLoad() returns before the store or the service control is connected.
 */
#include "app/TWGeneralSettingsViewController.h"

#include <QApplication>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <utility>

#include "app/TWControls.h"
#include "app/TWCredentialsStore.h"
#include "app/TWPaneDefaults.h"
#include "app/TWPasswordField.h"
#include "app/TWPortField.h"
#include "app/TWRemoteHost.h"
#include "app/TWScreenshotSample.h"
#include "app/TWText.h"
#include "app/TWWorkspace.h"
#include "platform/DistributedNotificationCenter.h"
#include "platform/GroupContainer.h"
#include "shared/Constants.h"
#include "shared/TarnwickModel.h"

namespace Tarnwick {

namespace {

// A port field with the text that says what is wrong with it to its right.
QLayout* besideItsProblem(TWPortField* field, const char* labelName) {
  // Made without a parent: the form row it is added to takes it over, and its widgets with it.
  auto* line = new QHBoxLayout;
  line->addWidget(field);
  auto* problem = plainLabel(labelName, QString());
  field->setProblemLabel(problem);
  line->addWidget(problem, 1);
  return line;
}

}  // namespace

TWGeneralSettingsViewController::TWGeneralSettingsViewController(const TWPaneContext& context, QObject* parent)
    : TWPaneViewController(context, parent) {}

TWGeneralSettingsViewController::~TWGeneralSettingsViewController() = default;

QWidget* TWGeneralSettingsViewController::loadView() {
  auto* view = named(new TWGeneralSettingsView, "generalPane",
                     TWText::withoutMnemonic(TWText::text("SettingsTab_General")));
  connect(view, &TWGeneralSettingsView::urlDropped, this, &TWGeneralSettingsViewController::didAcceptDropOfURL);
  buildControls(view);
  return view;
}

// Builds and connects the controls but gives them no values; those come from viewDidLoad(). The
// edit signals connected here have to be ones that setText() and setChecked() do not emit, or
// showing a stored value would start a save.
void TWGeneralSettingsViewController::buildControls(TWGeneralSettingsView* view) {
  auto* layout = new QVBoxLayout(view);
  view->setMinimumWidth(480);

  // Service status and control.
  _statusView = new TWServiceStatusView;
  layout->addWidget(_statusView);

  // The local port. The fields are named by their labels (buddies).
  auto* local = new QFormLayout;
  _localPortField = named(new TWPortField, "localPortField");
  _localPortField->setMaximumWidth(90);
  _localPortField->setPlaceholderText(QString::number(TWTarnwickModel::kRegisteredLocalPort));
  local->addRow(fieldLabel(TWText::text("SettingsPage_LocalPort_Label"), _localPortField),
                besideItsProblem(_localPortField, "localPortProblemLabel"));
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
  parentForm->addRow(fieldLabel(TWText::text("SettingsPage_RemotePort_Label"), _remotePortField),
                     besideItsProblem(_remotePortField, "remotePortProblemLabel"));
  _usernameField = named(new QLineEdit, "usernameField");
  parentForm->addRow(TWText::text("SettingsPage_Username_Label"), _usernameField);
  _passwordField = named(new TWPasswordField, "passwordField");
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
  // Dropping a file needs a mouse; this takes the same way from the keyboard.
  _choosePACFileButton = named(new QPushButton(TWText::text("SettingsPage_ChoosePACFile_Button")),
                               "choosePACFileButton");
  pacLine->addWidget(_pacURLTextField, 1);
  pacLine->addWidget(_pacErrorIcon);
  pacLine->addWidget(_choosePACFileButton);
  parentForm->addRow(fieldLabel(TWText::text("SettingsPage_PACURL_Label"), _pacURLTextField), pacLine);
  layout->addWidget(parent);
  layout->addStretch();

  // Actions: every edit ends in a save.
  connect(_localPortField, &TWPortField::portCommitted, this, [this] {
    // Takes the other port and the host along with this port, so the save that follows writes what
    // all three fields hold.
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
  // clicked comes from the user's action; toggled would also follow the setChecked() in
  // updateControls() and save again.
  connect(_usePACCheckBox, &QCheckBox::clicked, this, [this](bool on) {
    _useProxyAutoConfiguration = on;
    handlePACURLChange();
  });
  connect(_pacURLTextField, &QLineEdit::editingFinished, this, [this] {
    const QString normalised = normalisedPACURLString(_pacURLTextField->text());
    if (normalised != _pacURLTextField->text()) _pacURLTextField->setText(normalised);
    // setText() clears the flag by itself, but it is skipped when the text was already normal, so
    // the end of the edit is marked here for both cases.
    _pacURLTextField->setModified(false);
    _proxyAutoConfigurationURLString = normalised;
    handlePACURLChange();
  });
  connect(_pacErrorIcon, &QToolButton::clicked, this, &TWGeneralSettingsViewController::displayPACExplanationSheet);
  connect(_choosePACFileButton, &QPushButton::clicked, this, &TWGeneralSettingsViewController::choosePACFile);
  // textEdited is not emitted for text set by the code, so a password shown from the keyring does
  // not count as typed.
  connect(_passwordField, &QLineEdit::textEdited, this, [this] { _passwordTyped = true; });
  // Shared by both fields, since the store saves the user name and the password together: the end
  // of an edit in one takes the text of the other too. The modified flags are cleared before the
  // save, as both texts are then in the members.
  auto credentialsEdited = [this] {
    _remoteUsername = _usernameField->text();
    _remotePassword = _passwordField->text();
    _usernameField->setModified(false);
    _passwordField->setModified(false);
    handleKeychainSecretsChange();
  };
  connect(_usernameField, &QLineEdit::editingFinished, this, credentialsEdited);
  connect(_passwordField, &QLineEdit::editingFinished, this, credentialsEdited);
}

void TWGeneralSettingsViewController::viewDidLoad() {
  if (sample()) {
    showSample(*sample());
    return;
  }
  TWTarnwickModel::registerAppGroupDefaults();
  loadAppGroupDefaults();
  // The two fields take no edit until the keyring has answered: a save made
  // before that would be one of the wrong user name.
  connect(credentials(), &TWCredentialsStore::credentialsRead, this,
          &TWGeneralSettingsViewController::showStoredCredentials);
  connect(credentials(), &TWCredentialsStore::saveFinished, this,
          &TWGeneralSettingsViewController::showCredentialsProblem);
  // The store belongs to the window and may have answered before this pane was loaded. That
  // credentialsRead signal is then past, so the state is asked for here as well as followed by the
  // connection above.
  _usernameField->setEnabled(credentials()->hasAnswered());
  _passwordField->setEnabled(credentials()->hasAnswered());
  if (credentials()->hasAnswered()) showStoredCredentials();
  updateControls();
  TWServiceControl* control = serviceControl();
  control->setRequestedLocalPort(_localPort);
  // Called once directly, because statusChanged tells of later changes only. The captured control
  // is also the sender of that signal, so the connection ends with it.
  auto showStatus = [this, control] { _statusView->showStatus(control->status()); };
  showStatus();
  _statusView->showLoginItemEnabled(control->loginItemEnabled());
  connect(control, &TWServiceControl::statusChanged, this, showStatus);
  connect(control, &TWServiceControl::loginItemChanged, _statusView, &TWServiceStatusView::showLoginItemEnabled);
  connect(_statusView, &TWServiceStatusView::startStopPressed, control, &TWServiceControl::startOrStopService);
  connect(_statusView, &TWServiceStatusView::loginItemSwitched, control, &TWServiceControl::setLoginItemEnabled);
  // Switched on here and not in loadView(), after the early return for a sample, so a pane showing
  // a sample is not made a drop target.
  view()->setAcceptDrops(true);
}

// The sample's values in the controls; nothing else is read or followed.
void TWGeneralSettingsViewController::showSample(const TWScreenshotSample& sample) {
  // The members come first, because updateControls() reads them and not the sample.
  _localPort = sample.localPort;
  _useProxyAutoConfiguration = sample.useProxyAutoConfiguration;
  _proxyAutoConfigurationURLString = sample.proxyAutoConfigurationURLString;
  _remoteHost = sample.remoteHost;
  _remotePort = sample.remotePort;
  _remoteUsername = sample.remoteUsername;
  _remotePassword = sample.remotePassword;
  updateControls();
  _statusView->showStatus(sample.serviceStatus);
  _statusView->showLoginItemEnabled(sample.loginItemEnabled);
}

// A field being edited keeps what is typed until its edit ends, and a port
// field keeps an entry it could not take (also while an alert about it has
// the focus) until the user mends it.
void TWGeneralSettingsViewController::updateControls() {
  for (auto [field, port] : {std::pair{_localPortField.data(), _localPort}, {_remotePortField.data(), _remotePort}})
    if (!isBeingEdited(field) && field->hasValidPort()) field->setPort(port);
  showFieldText(_remoteHostField, _remoteHost.value_or(QString()));
  _usePACCheckBox->setChecked(_useProxyAutoConfiguration);
  showFieldText(_pacURLTextField, _proxyAutoConfigurationURLString.value_or(QString()));
  showFieldText(_usernameField, _remoteUsername.value_or(QString()));
  _passwordField->showPassword(_remotePassword.value_or(QString()));
  updateRemoteHostProblem();
}

// Saved as typed all the same: the service takes it for a host name.
void TWGeneralSettingsViewController::updateRemoteHostProblem() {
  // Judged by the field's text and not by _remoteHost, so that the mark fits what is on screen
  // also while updateControls() leaves an unfinished entry in place.
  const bool bare = isBareRemoteHost(_remoteHostField->text());
  setFieldProblem(_remoteHostField, bare ? QString() : TWText::text("SettingsPage_RemoteHost_invalid_tooltip"));
  _remoteHostProblemIcon->setVisible(!bare);
}

// The fields' texts into the pane's state; a port field only when it holds a port.
void TWGeneralSettingsViewController::takeFieldValues() {
  // An entry that is not a valid port leaves the member as it was: with _localPort at 8080, a bad
  // entry stays in the field while 8080 is what the next save writes.
  if (_localPortField->hasValidPort()) {
    _localPort = _localPortField->port();
    _localPortField->setModified(false);
    // The service control may be absent, hence the check; the stored port is then updated without
    // it.
    if (serviceControl()) serviceControl()->setRequestedLocalPort(_localPort);
  }
  if (_remotePortField->hasValidPort()) {
    _remotePort = _remotePortField->port();
    _remotePortField->setModified(false);
  }
  // Keeps "never set" apart from "emptied". With no host and an empty field the member stays
  // without a value, so saving another setting does not create an empty host; with "proxy" stored
  // and the field cleared it becomes an empty text.
  if (_remoteHost || !_remoteHostField->text().isEmpty()) _remoteHost = _remoteHostField->text();
  _remoteHostField->setModified(false);
}

void TWGeneralSettingsViewController::viewDidAppear() {
  if (sample()) return;
  serviceControl()->startStatusTimer();
  // Examines the PAC URL for display and saves once the pane is up; viewDidLoad() does not show
  // the PAC state itself.
  handlePACURLChange();
}

void TWGeneralSettingsViewController::viewWillDisappear() {
  // The counterpart of startStatusTimer() in viewDidAppear(), under the same condition, so that
  // the timer does not go on for a pane out of sight.
  if (!sample()) serviceControl()->stopStatusTimer();
  TWPaneViewController::viewWillDisappear();
}

void TWGeneralSettingsViewController::windowDidBecomeMain() {
  if (sample()) return;
  // Returns before the keyring answers; what it finds arrives later through credentialsRead and
  // showStoredCredentials().
  credentials()->reload();
  // A PAC file can have changed while another window was active, so its state is worked out again.
  handlePACURLChange();
  serviceControl()->loadLoginItemSettings();
}

// Fills the members and leaves the controls to showAppGroupDefaults(). The keys are the same five
// that appGroupDefaultsValues() writes; a new setting has to be added to both, or it would be read
// and not saved, or the reverse.
void TWGeneralSettingsViewController::readAppGroupDefaults(const DefaultsSuite& suite) {
  _localPort = suite.integerForKey(kLocalPortKey);
  _useProxyAutoConfiguration = suite.boolForKey(kUseProxyAutoConfigurationKey);
  _proxyAutoConfigurationURLString = readText(suite, kProxyAutoConfigurationURLKey);
  _remoteHost = readText(suite, kRemoteHostKey);
  _remotePort = suite.integerForKey(kRemotePortKey);
}

// User name and password are left out on purpose of this list: they go to the credentials store
// through saveKeychainSecrets().
DefaultsChanges TWGeneralSettingsViewController::appGroupDefaultsValues() const {
  return {{kLocalPortKey, numberValue(_localPort)},
          {kUseProxyAutoConfigurationKey, boolValue(_useProxyAutoConfiguration)},
          {kProxyAutoConfigurationURLKey, textValue(_proxyAutoConfigurationURLString)},
          {kRemoteHostKey, textValue(_remoteHost)},
          {kRemotePortKey, numberValue(_remotePort)}};
}

// What another writer changed may change the PAC URL's state too.
void TWGeneralSettingsViewController::showAppGroupDefaults() {
  updateControls();
  showPACURLState();
  // Another writer may have changed the port, and the service control has to hear of it as it does
  // after an edit in the field.
  if (serviceControl()) serviceControl()->setRequestedLocalPort(_localPort);
}

void TWGeneralSettingsViewController::handlePACURLChange() {
  // A zero timer runs after the current event has been handled. With the pane as its context the
  // call is dropped if the pane is destroyed first. Calls are not merged: two requests give two
  // runs.
  QTimer::singleShot(0, this, &TWGeneralSettingsViewController::didChangePACURL);
}

void TWGeneralSettingsViewController::didChangePACURL() {
  // By the time the timer fires the view need not be loaded any more, and the steps below use its
  // controls.
  if (!isViewLoaded()) return;
  showPACURLState();
  // Takes the ports and the host, but neither the PAC text nor the switch. Those two are in the
  // members already, so a half-typed PAC URL is not saved from here.
  takeFieldValues();
  handleAppGroupDefaultsChange();
}

void TWGeneralSettingsViewController::showPACURLState() {
  // Qualified because the member function of the same name would hide the free one. A URL that was
  // never set is passed as an empty text.
  _pacURLState = Tarnwick::pacURLState(_useProxyAutoConfiguration, _proxyAutoConfigurationURLString.value_or(QString()),
                                       GroupContainer::path());
  // The icon opens the explanation of a file problem only.
  auto showProblem = [this](const char* tooltipKey, bool explains) {
    setFieldProblem(_pacURLTextField, TWText::text(tooltipKey));
    _pacErrorIcon->setToolTip(TWText::text(tooltipKey));
    _pacErrorIcon->setEnabled(explains);
    _pacErrorIcon->show();
  };
  // Invalid and FileProblem both show the icon, but only the second leaves it enabled to be
  // clicked; Normal has to undo the field's mark as well as hide the icon.
  switch (_pacURLState) {
    case TWPacURLState::Invalid: showProblem("PAC_URL_invalid_tooltip", false); break;
    case TWPacURLState::FileProblem: showProblem("PAC_file_problem_tooltip", true); break;
    case TWPacURLState::Normal:
      setFieldProblem(_pacURLTextField, QString());
      _pacErrorIcon->hide();
      break;
  }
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
  // Needed because neither button has a reject role: Qt would find no escape button by itself, and
  // the Escape key would do nothing.
  sheet->setEscapeButton(ok);
  sheet->setWindowModality(Qt::WindowModal);
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  connect(sheet, &QMessageBox::buttonClicked, this, [reveal](QAbstractButton* clicked) {
    // The signal comes for either button; the pointer is used for comparison only, while the sheet
    // that owns the button still exists.
    if (clicked != reveal) return;
    if (auto container = GroupContainer::path()) TWWorkspace::revealInFileViewer(QString::fromStdString(*container));
  });
  // Returns at once, so the sheet lives on the heap and deletes itself when closed.
  sheet->open();
}

void TWGeneralSettingsViewController::choosePACFile() {
  auto* dialog = new QFileDialog(view()->window(), TWText::text("SettingsPage_ChoosePACFile_Title"));
  dialog->setObjectName("choosePACFileDialog");
  dialog->setFileMode(QFileDialog::ExistingFile);
  // Where a local PAC file must be to be taken.
  if (auto container = GroupContainer::path()) dialog->setDirectory(QString::fromStdString(*container));
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // fileSelected is not emitted when the dialog is cancelled, so the PAC URL then stays as it was.
  connect(dialog, &QFileDialog::fileSelected, this,
          [this](const QString& path) { didAcceptDropOfURL(QUrl::fromLocalFile(path)); });
  dialog->open();
}

void TWGeneralSettingsViewController::didAcceptDropOfURL(const QUrl& url) {
  const QString text = url.isLocalFile() ? QUrl::fromLocalFile(url.toLocalFile()).toString(QUrl::FullyEncoded)
                                         : url.toString(QUrl::FullyEncoded);
  // Set here directly, because setText() does not emit editingFinished. The text replaces whatever
  // was being typed, and the PAC switch keeps its position.
  _proxyAutoConfigurationURLString = text;
  _pacURLTextField->setText(text);
  handlePACURLChange();
}

// What the keyring holds, unless the user is typing there.
void TWGeneralSettingsViewController::showStoredCredentials() {
  // Without an item the members and the texts stay as they are, and the fields are still enabled
  // below, so that first credentials can be entered.
  if (const std::optional<TWCredentials>& stored = credentials()->credentials()) {
    _remoteUsername = stored->username;
    _remotePassword = stored->password;
    showFieldText(_usernameField, _remoteUsername.value_or(QString()));
    _passwordField->showPassword(_remotePassword.value_or(QString()));
    // While the password is being edited the mark has to stay, or the save at the end of that edit
    // would pass a typed password as one that was not.
    if (!isBeingEdited(_passwordField)) _passwordTyped = false;
  }
  _usernameField->setEnabled(true);
  _passwordField->setEnabled(true);
}

void TWGeneralSettingsViewController::saveKeychainSecrets() {
  if (sample()) return;
  // The last value is true when the password was not typed since it was last loaded or saved. The
  // exchange reads and clears the mark in one step: a save after typing a password passes false,
  // and a following one for the user name alone passes true.
  credentials()->save({_remoteUsername, _remotePassword, !std::exchange(_passwordTyped, false)});
}

// Beside the two fields, and what a screen reader says after their names.
void TWGeneralSettingsViewController::showCredentialsProblem(const QString& problem) {
  _credentialsProblemLabel->setText(problem);
  _credentialsProblemLabel->setVisible(!problem.isEmpty());
  // The cast gives the list a single element type. An empty problem hides the label and also
  // clears the spoken description, so a successful save removes an earlier message from both.
  for (QLineEdit* field : {_usernameField.data(), static_cast<QLineEdit*>(_passwordField.data())})
    if (field->accessibleDescription() != problem) field->setAccessibleDescription(problem);
}

const TWServiceStatus& TWGeneralSettingsViewController::serviceStatus() const {
  // Static, because a reference is returned and must stay valid after the call when there is
  // neither a sample nor a service control.
  static const TWServiceStatus kNone;
  if (sample()) return sample()->serviceStatus;
  return serviceControl() ? serviceControl()->status() : kNone;
}

}  // namespace Tarnwick
