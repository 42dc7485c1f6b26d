// The settings window: the tabs of the panes, a menu with About and Quit.
// Closing it (also by Quit or Ctrl+Q, from any window of the application)
// first ends the edit in progress in every loaded pane; a field that cannot
// end its edit keeps the window open, in front on that field's pane. The
// session ending commits the same way and is cancelled when a field cannot.
// Closing it closes the About window too, so that the application quits.
// Its activation changes reach every loaded pane as "became main" and
// "resigned main", and so does every change of the settings file that
// someone else makes. In the screenshot mode its panes show the mode's
// sample.
#pragma once

#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <memory>
#include <optional>

#include "app/TWScreenshotSample.h"

namespace Tarnwick {

class TWAboutWindowController;
class TWPreferencesTabViewController;
class TWSettingsFileWatcher;

class TWMainWindowController : public QObject {
  Q_OBJECT

 public:
  explicit TWMainWindowController(QObject* parent = nullptr);
  ~TWMainWindowController() override;

  QMainWindow* window() const { return _window; }
  TWPreferencesTabViewController* tabViewController() const { return _tabs.get(); }

  // Selects the first pane and shows the window.
  void showWindow();
  void showAboutWindow();
  TWAboutWindowController* aboutWindowController() const { return _about.get(); }

  // What tells the panes of another writer's change; nothing with a sample.
  TWSettingsFileWatcher* settingsFileWatcher() const { return _settingsWatcher.get(); }

  // Asked before the window closes: ends the edit in progress of every
  // loaded pane. False, with the window in front on the pane of the field
  // that cannot end its edit, when one cannot; `explain`: an alert then
  // says why, and the field has the focus again once it is closed.
  bool windowShouldClose(bool explain = true);

 private:
  class Window;
  void windowActivationChanged(bool active);
  void windowWillClose();
  void explainRefusedClose(QWidget* field);

  const std::optional<TWScreenshotSample> _sample;  // before the tabs, which keep a pointer to it
  std::unique_ptr<TWPreferencesTabViewController> _tabs;
  std::unique_ptr<TWAboutWindowController> _about;
  std::unique_ptr<TWSettingsFileWatcher> _settingsWatcher;  // none with a sample
  QPointer<QMainWindow> _window;
};

}  // namespace Tarnwick
