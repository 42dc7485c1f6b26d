#include "app/TWTarnwickSettingsAppDelegate.h"

#include <QApplication>

#include "app/TWMainWindowController.h"
#include "shared/TarnwickModel.h"

namespace Tarnwick {

TWTarnwickSettingsAppDelegate::TWTarnwickSettingsAppDelegate(QObject* parent) : QObject(parent) {}

TWTarnwickSettingsAppDelegate::~TWTarnwickSettingsAppDelegate() = default;

void TWTarnwickSettingsAppDelegate::applicationDidFinishLaunching() {
  // Before any pane: a pane shown before the general one reads the
  // registered values too.
  TWTarnwickModel::registerAppGroupDefaults();
  QApplication::setQuitOnLastWindowClosed(true);
  _mainWindow = std::make_unique<TWMainWindowController>();
  _mainWindow->showWindow();
}

}  // namespace Tarnwick
