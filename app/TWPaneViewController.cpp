#include "app/TWPaneViewController.h"

#include "app/TWPortField.h"
#include "platform/DistributedNotificationCenter.h"
#include "shared/Constants.h"

namespace Tarnwick {

TWPaneViewController::TWPaneViewController(const TWScreenshotSample* sample, QObject* parent)
    : QObject(parent), _sample(sample) {}

TWPaneViewController::~TWPaneViewController() {
  // The view belongs to the window's tab page once shown; one never shown is ours.
  if (_view && !_view->parentWidget()) delete _view;
}

QWidget* TWPaneViewController::view() {
  if (!_view) {
    _view = loadView();
    viewDidLoad();
  }
  return _view;
}

void TWPaneViewController::viewWillDisappear() { commitEditing(false); }

void TWPaneViewController::windowDidResignMain() { commitEditing(true); }

void TWPaneViewController::handleAppGroupDefaultsChange() {
  if (!_sample) saveAppGroupDefaults();
}

void TWPaneViewController::loadAppGroupDefaults() {
  readAppGroupDefaults(groupDefaults());
  _loadedValues = appGroupDefaultsValues();
  if (_view) showAppGroupDefaults();
}

void TWPaneViewController::saveAppGroupDefaults() {
  const DefaultsChanges mine = appGroupDefaultsValues();
  DefaultsSuite suite = groupDefaults();
  DefaultsChanges values = mine;
  // A file that cannot be read has nothing to take (the write keeps it aside).
  if (!suite.fileProblem()) {
    readAppGroupDefaults(suite);
    values = appGroupDefaultsValues();
    for (const auto& [key, value] : mine) {
      auto loaded = _loadedValues.find(key);
      if (loaded == _loadedValues.end() || loaded->second != value) values[key] = value;
    }
  }
  suite.setObjects(values);
  loadAppGroupDefaults();
  postReloadSettings(true);
}

void TWPaneViewController::appGroupDefaultsDidChange() {
  // A file caught half-way through a person's edit is not taken: the pane
  // keeps showing what it read last.
  if (_sample || !_view || groupDefaults().fileProblem()) return;
  if (appGroupDefaultsValues() != _loadedValues)
    saveAppGroupDefaults();
  else
    loadAppGroupDefaults();
}

QWidget* TWPaneViewController::fieldThatCannotCommit() const {
  if (!_view) return nullptr;
  for (TWPortField* port : _view->findChildren<TWPortField*>())
    if (!port->hasValidPort()) return port;
  return nullptr;
}

bool TWPaneViewController::commitEditing(bool keepFocus) {
  if (!_view) return true;
  // Not only the focused field: one left with an entry it refused (the
  // focus moved on, the window went to the back) still holds it.
  if (auto* port = qobject_cast<TWPortField*>(fieldThatCannotCommit())) {
    port->showProblem();
    if (port->isVisible()) port->setFocus(Qt::OtherFocusReason);
    return false;
  }
  QWidget* window = _view->window();
  QWidget* focus = window ? window->focusWidget() : nullptr;
  if (!focus || !_view->isAncestorOf(focus)) return true;
  focus->clearFocus();  // the field's editingFinished runs now
  if (keepFocus) focus->setFocus(Qt::OtherFocusReason);
  return true;
}

DefaultsSuite TWPaneViewController::groupDefaults() { return DefaultsSuite::applicationGroupSuite(); }

void TWPaneViewController::postReloadSettings(bool synchronize) const {
  if (_sample) return;
  if (synchronize) groupDefaults().synchronize();
  DistributedNotificationCenter::defaultCenter().post(kReloadSettingsNotification);
}

}  // namespace Tarnwick
