#include "app/TWAdvancedAuthViewController.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QUrl>
#include <QVBoxLayout>

#include "app/TWControls.h"
#include "app/TWDesktopApplications.h"
#include "app/TWPaneDefaults.h"
#include "app/TWScreenshotSample.h"
#include "app/TWText.h"
#include "app/TWWorkspace.h"
#include "shared/Constants.h"

namespace Tarnwick {

const QString TWAdvancedAuthViewController::kKestrelbayDesktopId = "org.tarnwick.Kestrelbay.desktop";
const QString TWAdvancedAuthViewController::kTicketViewerDesktopId = "org.gnome.KrbAuthDialog.desktop";
const QString TWAdvancedAuthViewController::kKestrelbayStoreURL = "https://kestrelbay.tarnwick.example/";

namespace {

// An empty field is no value: its key is removed. The field's edit is taken.
std::optional<QString> fieldValue(QLineEdit* field) {
  field->setModified(false);
  if (field->text().isEmpty()) return std::nullopt;
  return field->text();
}

// Named by its label in the form (its buddy).
QLineEdit* textField(const char* objectName, const char* placeholderKey = nullptr) {
  auto* field = named(new QLineEdit, objectName);
  if (placeholderKey) field->setPlaceholderText(TWText::text(placeholderKey));
  field->setMinimumWidth(260);
  return field;
}

}  // namespace

TWAdvancedAuthViewController::TWAdvancedAuthViewController(const TWPaneContext& context, QObject* parent)
    : TWPaneViewController(context, parent) {}

TWAdvancedAuthViewController::~TWAdvancedAuthViewController() = default;

QWidget* TWAdvancedAuthViewController::loadView() {
  auto* view = named(new QWidget, "advancedAuthPane",
                     TWText::withoutMnemonic(TWText::text("SettingsTab_AdvancedAuth")));
  auto* layout = new QVBoxLayout(view);

  _allowBasicCheckBox = named(new QCheckBox(TWText::text("AdvancedAuth_AllowBasic")), "allowBasicAuthCheckBox");
  layout->addWidget(_allowBasicCheckBox);
  auto* basicNote = plainLabel("allowBasicAuthNote", TWText::text("AdvancedAuth_AllowBasic_Note"));
  basicNote->setContentsMargins(24, 0, 0, 0);
  layout->addWidget(basicNote);

  auto* kerberos = named(new QGroupBox(TWText::text("AdvancedAuth_Kerberos_Title")), "kerberosGroup");
  auto* kerberosForm = new QFormLayout(kerberos);
  _kerberosPrincipalField = textField("kerberosPrincipalField", "AdvancedAuth_KerberosPrincipal_Placeholder");
  kerberosForm->addRow(TWText::text("AdvancedAuth_KerberosPrincipal_Label"), _kerberosPrincipalField);
  _kerberosHostField = textField("kerberosHostField", "AdvancedAuth_KerberosHost_Placeholder");
  kerberosForm->addRow(TWText::text("AdvancedAuth_KerberosHost_Label"), _kerberosHostField);
  _kerberosServiceField = textField("kerberosServiceField", "AdvancedAuth_KerberosService_Placeholder");
  kerberosForm->addRow(TWText::text("AdvancedAuth_KerberosService_Label"), _kerberosServiceField);
  auto* tickets = new QHBoxLayout;
  _viewTicketsButton = named(new QPushButton(TWText::text("AdvancedAuth_ViewTickets_Button")), "viewTicketsButton");
  tickets->addWidget(_viewTicketsButton);
  _kestrelbayStoreLink = linkButton("kestrelbayStoreLink", TWText::text("AdvancedAuth_KestrelbayLink"));
  tickets->addWidget(_kestrelbayStoreLink);
  tickets->addStretch(1);
  kerberosForm->addRow(tickets);
  layout->addWidget(kerberos);

  auto* ntlm = named(new QGroupBox(TWText::text("AdvancedAuth_NTLM_Title")), "ntlmGroup");
  auto* ntlmForm = new QFormLayout(ntlm);
  _ntlmDomainField = textField("ntlmDomainField");
  ntlmForm->addRow(TWText::text("AdvancedAuth_NTLMDomain_Label"), _ntlmDomainField);
  _ntlmWorkstationField = textField("ntlmWorkstationField");
  ntlmForm->addRow(TWText::text("AdvancedAuth_NTLMWorkstation_Label"), _ntlmWorkstationField);
  layout->addWidget(ntlm);
  layout->addStretch();

  connect(_allowBasicCheckBox, &QCheckBox::clicked, this, [this](bool on) {
    _allowBasicAuth = on;
    handleAppGroupDefaultsChange();
  });
  for (QLineEdit* field :
       {_kerberosPrincipalField, _kerberosHostField, _kerberosServiceField, _ntlmDomainField, _ntlmWorkstationField})
    connect(field, &QLineEdit::editingFinished, this, [this] {
      takeFieldValues();
      handleAppGroupDefaultsChange();
    });
  connect(_viewTicketsButton, &QPushButton::clicked, this, &TWAdvancedAuthViewController::handleViewTicketsButton);
  connect(_kestrelbayStoreLink, &QPushButton::clicked, this, &TWAdvancedAuthViewController::handleKestrelbayStoreLink);
  return view;
}

void TWAdvancedAuthViewController::viewDidLoad() {
  if (sample()) {
    _allowBasicAuth = sample()->allowBasicAuth;
    _kestrelbayInstalled = sample()->kestrelbayInstalled;
  } else {
    loadAppGroupDefaults();
    updateKestrelbayStatus();
  }
  updateControls();
}

void TWAdvancedAuthViewController::windowDidBecomeMain() {
  TWPaneViewController::windowDidBecomeMain();
  if (!sample()) updateKestrelbayStatus();
}

void TWAdvancedAuthViewController::readAppGroupDefaults(const DefaultsSuite& suite) {
  _allowBasicAuth = suite.boolForKey(kAllowBasicMethodKey);
  _kerberosPrincipal = readText(suite, kKerberosPrincipalKey);
  _kerberosHost = readText(suite, kKerberosHostKey);
  _kerberosService = readText(suite, kKerberosServiceKey);
  _ntlmDomain = readText(suite, kNTLMDomainKey);
  _ntlmWorkstation = readText(suite, kNTLMWorkstationKey);
}

DefaultsChanges TWAdvancedAuthViewController::appGroupDefaultsValues() const {
  return {{kAllowBasicMethodKey, boolValue(_allowBasicAuth)}, {kKerberosPrincipalKey, textValue(_kerberosPrincipal)},
          {kKerberosHostKey, textValue(_kerberosHost)},       {kKerberosServiceKey, textValue(_kerberosService)},
          {kNTLMDomainKey, textValue(_ntlmDomain)},           {kNTLMWorkstationKey, textValue(_ntlmWorkstation)}};
}

void TWAdvancedAuthViewController::showAppGroupDefaults() { updateControls(); }

void TWAdvancedAuthViewController::updateKestrelbayStatus() {
  // Kestrelbay counts as installed when a path is found for its desktop entry id.
  _kestrelbayInstalled = TWDesktopApplications::applicationPath(kKestrelbayDesktopId).has_value();
  updateKestrelbayControls();
}

void TWAdvancedAuthViewController::handleKestrelbayStoreLink() { TWWorkspace::openURL(QUrl(kKestrelbayStoreURL)); }

void TWAdvancedAuthViewController::handleViewTicketsButton() {
  // Alt is the desktop's form of the Option key.
  const bool alt = QGuiApplication::queryKeyboardModifiers().testFlag(Qt::AltModifier);
  // The condition groups as (not installed or Alt) before the choice. Installed without Alt gives
  // Kestrelbay; installed with Alt, or not installed at all, gives the ticket dialog.
  const QString desktopId = !_kestrelbayInstalled || alt ? kTicketViewerDesktopId : kKestrelbayDesktopId;
  if (TWDesktopApplications::launchApplication(desktopId)) return;
  // Reached only when the launch reports failure. The box is shown with open(), which returns at
  // once instead of waiting for an answer, so it is made on the heap and deletes itself when
  // closed.
  auto* message = new QMessageBox(QMessageBox::Information, TWText::text("AdvancedAuth_NoTicketViewer_Title"),
                                  TWText::text("AdvancedAuth_NoTicketViewer_Message"), QMessageBox::Ok,
                                  view()->window());
  message->setObjectName("noTicketViewerMessage");
  message->setAccessibleName(TWText::text("AdvancedAuth_NoTicketViewer_Title"));
  message->setTextFormat(Qt::PlainText);
  message->setWindowModality(Qt::WindowModal);
  message->setAttribute(Qt::WA_DeleteOnClose);
  message->open();
}

void TWAdvancedAuthViewController::takeFieldValues() {
  _kerberosPrincipal = fieldValue(_kerberosPrincipalField);
  _kerberosHost = fieldValue(_kerberosHostField);
  _kerberosService = fieldValue(_kerberosServiceField);
  _ntlmDomain = fieldValue(_ntlmDomainField);
  _ntlmWorkstation = fieldValue(_ntlmWorkstationField);
}

void TWAdvancedAuthViewController::updateControls() {
  if (!_allowBasicCheckBox) return;
  _allowBasicCheckBox->setChecked(_allowBasicAuth);
  showFieldText(_kerberosPrincipalField, _kerberosPrincipal.value_or(QString()));
  showFieldText(_kerberosHostField, _kerberosHost.value_or(QString()));
  showFieldText(_kerberosServiceField, _kerberosService.value_or(QString()));
  showFieldText(_ntlmDomainField, _ntlmDomain.value_or(QString()));
  showFieldText(_ntlmWorkstationField, _ntlmWorkstation.value_or(QString()));
  updateKestrelbayControls();
}

void TWAdvancedAuthViewController::updateKestrelbayControls() {
  // Needs its own check, because updateKestrelbayStatus is public and can get here without passing
  // through updateControls.
  if (!_kestrelbayStoreLink) return;
  // Link and tooltip exclude each other: the store link shows while Kestrelbay is missing, the
  // tooltip once it is there.
  _kestrelbayStoreLink->setVisible(!_kestrelbayInstalled);
  _viewTicketsButton->setToolTip(_kestrelbayInstalled ? TWText::text("AdvancedAuth_ViewTickets_KestrelbayTooltip")
                                                      : QString());
}

}  // namespace Tarnwick
