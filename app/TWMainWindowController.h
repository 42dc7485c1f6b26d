// The settings window: the tabs of the panes, a menu with About and Quit.
// Closing it (also by Quit or Ctrl+Q, from any window of the application)
// first ends the edit in progress in every loaded pane; a field that cannot
// end its edit keeps the window open, in front on that field's pane. The
// session ending commits the same way and is cancelled when a field cannot.
// Closing it closes the About window too, so that the application quits.
// Its activation changes reach every loaded pane as "became main" and
// "resigned main". It owns what its panes work on (the settings model, the
// credentials store, the service control) and hands it to each of them. In
// the screenshot mode its panes show the mode's sample.
#pragma once

#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <memory>
#include <optional>

#include "app/TWScreenshotSample.h"

namespace Tarnwick {

class TWAboutWindowController;
class TWCredentialsStore;
class TWPreferencesTabViewController;
class TWServiceControl;
class TWSettingsModel;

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

  // What the window hands to its panes: the settings model (inert with a
  // sample), the credentials store and the service control (none with a
  // sample).
  TWSettingsModel* settingsModel() const { return _settings.get(); }
  TWCredentialsStore* credentialsStore() const { return _credentials.get(); }
  TWServiceControl* serviceControl() const { return _serviceControl.get(); }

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

  // Before the tabs, whose panes keep pointers to them.
  const std::optional<TWScreenshotSample> _sample;
  std::unique_ptr<TWSettingsModel> _settings;
  std::unique_ptr<TWCredentialsStore> _credentials;
  std::unique_ptr<TWServiceControl> _serviceControl;
  std::unique_ptr<TWPreferencesTabViewController> _tabs;
  std::unique_ptr<TWAboutWindowController> _about;
  QPointer<QMainWindow> _window;
};

}  // namespace Tarnwick
