// The advanced authentication pane: whether Basic may be used at the parent
// proxy, the Kerberos user principal, service host and service type, and the
// NTLM domain and workstation. Each change is saved at once (a cleared field
// removes its key) and the service is told to reload. The pane also opens a
// viewer of the machine's Kerberos tickets: Kestrelbay when it is installed,
// else (or with Alt held) the desktop's ticket dialog; while Kestrelbay is
// missing it offers a link to its store page.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <optional>

#include "app/TWPaneViewController.h"

namespace Tarnwick {

class TWAdvancedAuthViewController : public TWPaneViewController {
  Q_OBJECT

 public:
  // Desktop entry ids of the two ticket viewers, and Kestrelbay's store page.
  static const QString kKestrelbayDesktopId;
  static const QString kTicketViewerDesktopId;
  static const QString kKestrelbayStoreURL;

  explicit TWAdvancedAuthViewController(const TWPaneContext& context, QObject* parent = nullptr);
  ~TWAdvancedAuthViewController() override;

  bool allowBasicAuth() const { return _allowBasicAuth; }
  std::optional<QString> kerberosPrincipal() const { return _kerberosPrincipal; }
  std::optional<QString> kerberosHost() const { return _kerberosHost; }
  std::optional<QString> kerberosService() const { return _kerberosService; }
  std::optional<QString> ntlmDomain() const { return _ntlmDomain; }
  std::optional<QString> ntlmWorkstation() const { return _ntlmWorkstation; }
  bool kestrelbayInstalled() const { return _kestrelbayInstalled; }

  void windowDidBecomeMain() override;

  void updateKestrelbayStatus();
  void handleKestrelbayStoreLink();
  void handleViewTicketsButton();

 protected:
  QWidget* loadView() override;
  void viewDidLoad() override;
  void readAppGroupDefaults(const DefaultsSuite& suite) override;
  DefaultsChanges appGroupDefaultsValues() const override;
  void showAppGroupDefaults() override;

 private:
  void takeFieldValues();
  void updateControls();
  void updateKestrelbayControls();

  bool _allowBasicAuth = true;
  std::optional<QString> _kerberosPrincipal;
  std::optional<QString> _kerberosHost;
  std::optional<QString> _kerberosService;
  std::optional<QString> _ntlmDomain;
  std::optional<QString> _ntlmWorkstation;
  bool _kestrelbayInstalled = false;

  QPointer<QCheckBox> _allowBasicCheckBox;
  QPointer<QLineEdit> _kerberosPrincipalField;
  QPointer<QLineEdit> _kerberosHostField;
  QPointer<QLineEdit> _kerberosServiceField;
  QPointer<QLineEdit> _ntlmDomainField;
  QPointer<QLineEdit> _ntlmWorkstationField;
  QPointer<QPushButton> _viewTicketsButton;
  QPointer<QPushButton> _kestrelbayStoreLink;
};

}  // namespace Tarnwick
