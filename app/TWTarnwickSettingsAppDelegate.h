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

  // Before the application object: reaches the session bus, or gives up
  // within a moment. A bus that does not answer is then hidden from Qt too,
  // whose accessibility bridge would otherwise wait for it (many seconds)
  // while the first widget is built; without that bus no screen reader
  // could reach the window anyway.
  static void connectToSessionBus();
  void applicationDidFinishLaunching();
  TWMainWindowController* mainWindowController() const { return _mainWindow.get(); }

 private:
  std::unique_ptr<TWMainWindowController> _mainWindow;
};

}  // namespace Tarnwick
