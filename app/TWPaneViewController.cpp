#include "app/TWPaneViewController.h"

#include "app/TWPortField.h"
#include "app/TWSettingsModel.h"

namespace Tarnwick {

TWPaneViewController::TWPaneViewController(const TWPaneContext& context, QObject* parent)
    : QObject(parent), _context(context) {
  connect(_context.settings, &TWSettingsModel::fileChanged, this, &TWPaneViewController::appGroupDefaultsDidChange);
}

TWPaneViewController::~TWPaneViewController() {
  // The view belongs to the window's tab page once shown; one never shown is ours.
  if (_view && !_view->parentWidget()) delete _view;
}

QWidget* TWPaneViewController::view() {
  if (!_view) {
    // Stored before viewDidLoad runs, so an override that calls view() gets this view instead of
    // building a second one.
    _view = loadView();
    viewDidLoad();
  }
  return _view;
}

void TWPaneViewController::viewWillDisappear() { commitEditing(false); }

void TWPaneViewController::windowDidResignMain() { commitEditing(true); }

void TWPaneViewController::handleAppGroupDefaultsChange() {
  if (!sample()) saveAppGroupDefaults();
}

void TWPaneViewController::loadAppGroupDefaults() {
  readAppGroupDefaults(settings().suite());
  _loadedValues = appGroupDefaultsValues();
  if (_view) showAppGroupDefaults();
}

void TWPaneViewController::saveAppGroupDefaults() {
  settings().save(_loadedValues, appGroupDefaultsValues());
  loadAppGroupDefaults();
}

void TWPaneViewController::appGroupDefaultsDidChange() {
  // A file caught half-way through a person's edit is not taken: the pane
  // keeps showing what it read last.
  if (sample() || !_view || settings().suite().fileProblem()) return;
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

}  // namespace Tarnwick
