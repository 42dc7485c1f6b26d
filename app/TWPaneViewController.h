// The base of every pane of the settings window: a page that builds its
// view when the window first shows it, loads its keys from the window's
// settings model and applies its changes to it, and hears when its window
// becomes or stops being the active ("main") window. The window hands every
// pane the same context: the settings model, the credentials store and the
// service control. A pane is added to the window by one line in
// TWPreferencesTabViewController.cpp. A pane handed a screenshot sample
// shows it and saves and posts nothing.
#pragma once

#include <QObject>
#include <QPointer>
#include <QSize>
#include <QWidget>

#include "platform/DefaultsSuite.h"

namespace Tarnwick {

struct TWScreenshotSample;
class TWCredentialsStore;
class TWServiceControl;
class TWSettingsModel;

// What the window hands to each of its panes; nothing is owned, all of it
// outlives the panes.
struct TWPaneContext {
  const TWScreenshotSample* sample = nullptr;  // the screenshot mode's values, or the user's own settings
  TWSettingsModel* settings = nullptr;         // inert with a sample
  TWCredentialsStore* credentials = nullptr;   // nullptr with a sample
  TWServiceControl* serviceControl = nullptr;  // nullptr with a sample
};

class TWPaneViewController : public QObject {
  Q_OBJECT

 public:
  explicit TWPaneViewController(const TWPaneContext& context, QObject* parent = nullptr);
  ~TWPaneViewController() override;

  // The pane's view, built (loadView, then viewDidLoad) on the first call.
  QWidget* view();
  bool isViewLoaded() const { return _view != nullptr; }

  // The size the window gives the pane; zero until the window has measured
  // the laid-out view on the pane's first selection.
  QSize preferredContentSize() const { return _preferredContentSize; }
  void setPreferredContentSize(QSize size) { _preferredContentSize = size; }

  // Called by the window around showing the pane.
  virtual void viewDidAppear() {}
  // Commits the edit in progress (its field then saves).
  virtual void viewWillDisappear();
  // The pane's window became the active window / stopped being it. The base
  // behaviour of the second commits the edit in progress and keeps the focus.
  virtual void windowDidBecomeMain() {}
  virtual void windowDidResignMain();

  // The pane's keys of the shared defaults. Loading reads them from the file
  // as it is now and shows them; a field being edited keeps what is typed.
  // Saving first takes what others wrote to the file since the pane last
  // read it, for every key not changed here, then writes all the pane's keys
  // in one go and posts "reload-settings": a stale value never goes over
  // another writer's change.
  void loadAppGroupDefaults();
  void saveAppGroupDefaults();
  // The action of the pane's controls: saves, except with a sample.
  void handleAppGroupDefaultsChange();
  // Someone wrote the settings file: the pane loads it again, or saves when
  // it holds a change of its own not yet written; a file that cannot be read
  // changes nothing.
  void appGroupDefaultsDidChange();

  const TWScreenshotSample* sample() const { return _context.sample; }
  TWSettingsModel& settings() const { return *_context.settings; }
  TWCredentialsStore* credentials() const { return _context.credentials; }
  TWServiceControl* serviceControl() const { return _context.serviceControl; }

  // Ends the edit in progress in the view's window, so that its value
  // reaches the pane. False when a field of the pane holds an entry that it
  // cannot take (a port field holding no port), focused or not: that field
  // then shows the problem and, while shown, has the focus.
  // `keepFocus`: give the focus back to the edited field afterwards.
  bool commitEditing(bool keepFocus);
  // The first field that holds an entry it cannot take, or nullptr.
  QWidget* fieldThatCannotCommit() const;

 protected:
  virtual QWidget* loadView() = 0;
  virtual void viewDidLoad() {}

  // A pane's part of the load and save: its state from the suite, its state
  // as the values it writes (no value removes the key), and its state shown
  // in its controls.
  virtual void readAppGroupDefaults(const DefaultsSuite& suite) = 0;
  virtual DefaultsChanges appGroupDefaultsValues() const = 0;
  virtual void showAppGroupDefaults() = 0;

 private:
  const TWPaneContext _context;
  DefaultsChanges _loadedValues;  // what the pane last read from the file or wrote to it
  QPointer<QWidget> _view;
  QSize _preferredContentSize;
};

}  // namespace Tarnwick
