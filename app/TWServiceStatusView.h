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
  // How long the Start/Stop button takes no press after one. It stays
  // enabled meanwhile: a disabled button would lose the keyboard focus.
  static constexpr int kStartStopPauseMs = 250;

  explicit TWServiceStatusView(QWidget* parent = nullptr);

  void showStatus(const TWServiceStatus& status);
  void showLoginItemEnabled(bool enabled);
  // False for a moment after a press, and without a bus.
  bool takesPresses() const { return _canControl && !_pausing; }

 signals:
  // The Start/Stop button was pressed (it then takes no press for a moment).
  void startStopPressed();
  void loginItemSwitched(bool enabled);

 private:
  // Sets what a screen reader hears only when it changes: every change is
  // an event on the bus, and an unchanged status is no news.
  static void setDescription(QWidget* widget, const QString& text);
  static void setName(QWidget* widget, const QString& text);

  bool _canControl = true;
  bool _pausing = false;
  QPointer<QLabel> _statusIcon, _statusTextLabel, _connectivityLabel, _serviceProblemLabel;
  QPointer<QPushButton> _startStopButton;
  QPointer<QCheckBox> _loginItemCheckBox;
};

}  // namespace Tarnwick
