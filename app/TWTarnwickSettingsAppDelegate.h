// The settings application: registers the shared defaults before any pane
// reads them, shows the settings window and quits when it closes.
#pragma once

#include <QObject>
#include <memory>

namespace Tarnwick {

class TWMainWindowController;

class TWTarnwickSettingsAppDelegate : public QObject {
  Q_OBJECT

 public:
  explicit TWTarnwickSettingsAppDelegate(QObject* parent = nullptr);
  ~TWTarnwickSettingsAppDelegate() override;

  void applicationDidFinishLaunching();
  TWMainWindowController* mainWindowController() const { return _mainWindow.get(); }

 private:
  std::unique_ptr<TWMainWindowController> _mainWindow;
};

}  // namespace Tarnwick
