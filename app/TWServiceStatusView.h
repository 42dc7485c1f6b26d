// The general pane's status group: the service's status icon and text, its
// Start/Stop button, the reported status, what went wrong, and the login
// item switch. It shows a TWServiceStatus and says what the user pressed;
// it decides nothing about the service.
#pragma once

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include "app/TWServiceStatus.h"

namespace Tarnwick {

class TWServiceStatusView : public QGroupBox {
  Q_OBJECT

 public:
  // How long the Start/Stop button takes no press after one.
  static constexpr int kStartStopPauseMs = 250;

  explicit TWServiceStatusView(QWidget* parent = nullptr);

  void showStatus(const TWServiceStatus& status);
  void showLoginItemEnabled(bool enabled);

 signals:
  // The Start/Stop button was pressed (it then takes no press for a moment).
  void startStopPressed();
  void loginItemSwitched(bool enabled);

 private:
  bool _canControl = true;
  QPointer<QLabel> _statusIcon, _statusTextLabel, _connectivityLabel, _serviceProblemLabel;
  QPointer<QPushButton> _startStopButton;
  QPointer<QCheckBox> _loginItemCheckBox;
};

}  // namespace Tarnwick
