#include "app/TWServiceStatusView.h"

#include <QHBoxLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "app/TWControls.h"
#include "app/TWText.h"

namespace Tarnwick {

TWServiceStatusView::TWServiceStatusView(QWidget* parent) : QGroupBox(parent) {
  setObjectName("serviceGroup");
  auto* statusLayout = new QVBoxLayout(this);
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

  connect(_startStopButton, &QPushButton::clicked, this, [this] {
    if (!takesPresses()) return;
    _pausing = true;
    QTimer::singleShot(kStartStopPauseMs, this, [this] { _pausing = false; });
    emit startStopPressed();
  });
  connect(_loginItemCheckBox, &QCheckBox::clicked, this, &TWServiceStatusView::loginItemSwitched);
}

void TWServiceStatusView::showStatus(const TWServiceStatus& status) {
  _statusIcon->setPixmap(statusPixmap(status.image));
  setName(_statusIcon, TWText::text(statusImageMeaningKey(status.image)));
  _statusTextLabel->setText(status.statusText);
  _connectivityLabel->setText(status.connectivity.value_or(QString()));
  // The status as the button's description: heard with the button, and
  // heard again when it changes while the button has the focus.
  QStringList heard{status.statusText};
  if (status.connectivity && !status.connectivity->isEmpty()) heard << *status.connectivity;
  if (!status.problem.isEmpty()) heard << status.problem;
  setDescription(_startStopButton, heard.join(QLatin1Char('\n')));
  _connectivityLabel->setVisible(status.connectivity.has_value());
  _startStopButton->setText(status.startStopTitle.isEmpty() ? TWText::text("SettingsPage_ServiceStartStopButton_Start")
                                                            : status.startStopTitle);
  if (!status.canControl) _startStopButton->setEnabled(false);
  _canControl = status.canControl;
  _serviceProblemLabel->setText(status.problem);
  _serviceProblemLabel->setVisible(!status.problem.isEmpty());
}

void TWServiceStatusView::setDescription(QWidget* widget, const QString& text) {
  if (widget->accessibleDescription() != text) widget->setAccessibleDescription(text);
}

void TWServiceStatusView::setName(QWidget* widget, const QString& text) {
  if (widget->accessibleName() != text) widget->setAccessibleName(text);
}

void TWServiceStatusView::showLoginItemEnabled(bool enabled) { _loginItemCheckBox->setChecked(enabled); }

}  // namespace Tarnwick
