// The general pane: the local port, the parent proxy (host, port, user name
// and password, from the window's credentials store), the PAC switch and
// URL, and the service's status with its Start/Stop button and login item
// (the window's TWServiceControl behind a TWServiceStatusView). Every change
// is saved at once and the service is told to reload; the pane also saves
// each time it is shown and each time its window becomes the active one.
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
#include "app/TWServiceStatusView.h"

namespace Tarnwick {

class TWPasswordField;
class TWPortField;

class TWGeneralSettingsViewController : public TWPaneViewController {
  Q_OBJECT

 public:
  explicit TWGeneralSettingsViewController(const TWPaneContext& context, QObject* parent = nullptr);
  ~TWGeneralSettingsViewController() override;

  // The pane's state, as shown by its controls.
  std::optional<int64_t> localPort() const { return _localPort; }
  bool useProxyAutoConfiguration() const { return _useProxyAutoConfiguration; }
  std::optional<QString> proxyAutoConfigurationURLString() const { return _proxyAutoConfigurationURLString; }
  std::optional<QString> remoteHost() const { return _remoteHost; }
  std::optional<int64_t> remotePort() const { return _remotePort; }
  std::optional<QString> remoteUsername() const { return _remoteUsername; }
  std::optional<QString> remotePassword() const { return _remotePassword; }
  // What the status group shows: the service control's status, or the sample's.
  const TWServiceStatus& serviceStatus() const;
  TWPacURLState pacURLState() const { return _pacURLState; }

  void viewDidAppear() override;
  void viewWillDisappear() override;
  void windowDidBecomeMain() override;

  // Schedules the PAC URL display and a save for the next turn of the loop.
  void handlePACURLChange();
  void displayPACExplanationSheet();
  // A file dialog whose choice is taken as a drop of that file.
  void choosePACFile();
  // A URL dropped onto the pane (or a file chosen) becomes the PAC URL.
  void didAcceptDropOfURL(const QUrl& url);

  // Without waiting for the keyring: the store's answer shows the problem
  // of a save, if any.
  void saveKeychainSecrets();
  void handleKeychainSecretsChange() { saveKeychainSecrets(); }

 protected:
  QWidget* loadView() override;
  void viewDidLoad() override;
  void readAppGroupDefaults(const DefaultsSuite& suite) override;
  DefaultsChanges appGroupDefaultsValues() const override;
  void showAppGroupDefaults() override;

 private:
  void buildControls(TWGeneralSettingsView* view);
  void showSample(const TWScreenshotSample& sample);
  void updateControls();
  void updateRemoteHostProblem();
  void didChangePACURL();
  void showPACURLState();
  void takeFieldValues();
  void showStoredCredentials();
  void showCredentialsProblem(const QString& problem);

  // Shared defaults of the pane.
  std::optional<int64_t> _localPort;
  bool _useProxyAutoConfiguration = false;
  std::optional<QString> _proxyAutoConfigurationURLString;
  std::optional<QString> _remoteHost;
  std::optional<int64_t> _remotePort;
  // Keychain item.
  std::optional<QString> _remoteUsername;
  std::optional<QString> _remotePassword;
  bool _passwordTyped = false;  // since the password was last loaded or saved
  TWPacURLState _pacURLState = TWPacURLState::Normal;

  QPointer<TWServiceStatusView> _statusView;
  QPointer<QLabel> _credentialsProblemLabel, _remoteHostProblemIcon;
  QPointer<QCheckBox> _usePACCheckBox;
  QPointer<TWPortField> _localPortField, _remotePortField;
  QPointer<QLineEdit> _remoteHostField, _usernameField, _pacURLTextField;
  QPointer<TWPasswordField> _passwordField;
  QPointer<QToolButton> _pacErrorIcon;
  QPointer<QPushButton> _choosePACFileButton;
};

}  // namespace Tarnwick
