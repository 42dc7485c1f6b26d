#include "app/TWTarnwickSettingsAppDelegate.h"

#include <QApplication>
#include <chrono>

#include "app/TWMainWindowController.h"
#include "platform/DistributedNotificationCenter.h"
#include "shared/TarnwickModel.h"

namespace Tarnwick {

TWTarnwickSettingsAppDelegate::TWTarnwickSettingsAppDelegate(QObject* parent) : QObject(parent) {}

TWTarnwickSettingsAppDelegate::~TWTarnwickSettingsAppDelegate() = default;

void TWTarnwickSettingsAppDelegate::connectToSessionBus() {
  // Well under the second in which the window should appear; a bus that
  // answers at all answers in a few milliseconds.
  constexpr std::chrono::milliseconds kBusTimeout(500);
  if (DistributedNotificationCenter::defaultCenter().connectWithin(kBusTimeout)) return;
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
}

void TWTarnwickSettingsAppDelegate::applicationDidFinishLaunching() {
  // Before any pane: a pane shown before the general one reads the
  // registered values too.
  TWTarnwickModel::registerAppGroupDefaults();
  QApplication::setQuitOnLastWindowClosed(true);
  _mainWindow = std::make_unique<TWMainWindowController>();
  _mainWindow->showWindow();
}

}  // namespace Tarnwick
