#include "app/TWMainWindowController.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QSessionManager>
#include <algorithm>
#include <vector>

#include "app/TWAboutWindowController.h"
#include "app/TWAppDefaults.h"
#include "app/TWCredentialsStore.h"
#include "app/TWPreferencesTabViewController.h"
#include "app/TWServiceControl.h"
#include "app/TWSettingsModel.h"
#include "app/TWStyle.h"
#include "app/TWText.h"

namespace Tarnwick {

class TWMainWindowController::Window : public QMainWindow {
 public:
  explicit Window(TWMainWindowController* controller) : _controller(controller) {}

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (_controller->windowShouldClose()) {
      event->accept();
      _controller->windowWillClose();
    } else {
      event->ignore();
    }
  }
  void changeEvent(QEvent* event) override {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::ActivationChange) _controller->windowActivationChanged(isActiveWindow());
  }

 private:
  TWMainWindowController* _controller;
};

TWMainWindowController::TWMainWindowController(QObject* parent)
    : QObject(parent),
      _sample(TWScreenshotSample::forMode(screenshotMode())),
      _settings(std::make_unique<TWSettingsModel>(_sample.has_value())),
      _credentials(_sample ? nullptr : std::make_unique<TWCredentialsStore>()),
      _serviceControl(_sample ? nullptr : std::make_unique<TWServiceControl>()),
      _tabs(std::make_unique<TWPreferencesTabViewController>(
          TWPaneContext{_sample ? &*_sample : nullptr, _settings.get(), _credentials.get(), _serviceControl.get()})) {
  TWStyle::install();
  auto* window = new Window(this);
  _window = window;
  window->setObjectName("settingsWindow");
  window->setWindowTitle(TWText::text("SettingsWindow_Title"));
  window->setAccessibleName(window->windowTitle());
  window->setCentralWidget(_tabs->tabView());

  QMenu* file = window->menuBar()->addMenu(TWText::text("Menu_File"));
  file->setObjectName("fileMenu");
  QAction* quit = file->addAction(TWText::text("Menu_Quit"), window, &QWidget::close);
  quit->setObjectName("quitAction");
  // Ctrl+Q whatever the platform's theme binds (some bind nothing), from the
  // About window too.
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  quit->setShortcutContext(Qt::ApplicationShortcut);
  QMenu* help = window->menuBar()->addMenu(TWText::text("Menu_Help"));
  help->setObjectName("helpMenu");
  help->addAction(TWText::text("Menu_About"), this, &TWMainWindowController::showAboutWindow)
      ->setObjectName("aboutAction");

  // The session ending quits us too: commit what is being typed first, and
  // keep the session when an entry cannot be taken (where we may ask).
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    connect(app, &QGuiApplication::commitDataRequest, this, [this](QSessionManager& manager) {
      if (windowShouldClose(false) || !manager.allowsInteraction()) return;
      manager.cancel();
      manager.release();
    });
}

// Runs before the members are destroyed, so the window goes while the controller and _tabs still
// exist. If the window is already gone the QPointer is null and the delete does nothing.
TWMainWindowController::~TWMainWindowController() { delete _window; }

void TWMainWindowController::showWindow() {
  // Runs at each call, so showing a window that is already open also returns it to the initial
  // tab.
  _tabs->selectInitialTab();
  _window->show();
  _window->raise();
  _window->activateWindow();
}

void TWMainWindowController::showAboutWindow() {
  // Created on first use and then kept, so later calls show the same window.
  if (!_about) _about = std::make_unique<TWAboutWindowController>();
  _about->showWindow();
}

bool TWMainWindowController::windowShouldClose(bool explain) {
  // The selected pane first: the edit in progress is there.
  std::vector<TWPaneViewController*> panes = _tabs->loadedPanes();
  std::stable_partition(panes.begin(), panes.end(),
                        [this](TWPaneViewController* pane) { return pane == _tabs->selectedPane(); });
  for (TWPaneViewController* pane : panes) {
    if (pane->commitEditing(false)) continue;
    for (int i = 0; i < _tabs->count(); ++i)
      if (_tabs->pane(i) == pane) _tabs->selectTab(i);  // its field has the focus once shown
    _window->raise();
    _window->activateWindow();
    if (explain) explainRefusedClose(pane->fieldThatCannotCommit());
    return false;
  }
  return true;
}

// The field's problem is shown beside it; this is heard at once, whatever
// had the focus, and Return or Escape leads back to the field.
void TWMainWindowController::explainRefusedClose(QWidget* field) {
  if (!field || _window->findChild<QMessageBox*>("closeRefusedMessage")) return;
  QString label;
  for (QLabel* candidate : _window->findChildren<QLabel*>())
    if (candidate->buddy() == field) label = TWText::withoutMnemonic(candidate->text());
  auto* message = new QMessageBox(
      QMessageBox::Warning, TWText::text("SettingsPage_CloseRefused_Title"),
      TWText::filled("SettingsPage_CloseRefused_Message", {{"{field}", label}, {"{problem}", field->toolTip()}}),
      QMessageBox::Ok, _window);
  message->setObjectName("closeRefusedMessage");
  message->setTextFormat(Qt::PlainText);
  message->setWindowModality(Qt::WindowModal);
  message->setAttribute(Qt::WA_DeleteOnClose);
  connect(message, &QMessageBox::finished, field, [this, field] {
    _window->activateWindow();  // not the About window, if it was the last one active
    field->setFocus(Qt::OtherFocusReason);
  });
  message->open();
}

void TWMainWindowController::windowWillClose() {
  if (_about) _about->window()->close();
}

void TWMainWindowController::windowActivationChanged(bool active) {
  for (TWPaneViewController* pane : _tabs->loadedPanes()) {
    if (active)
      pane->windowDidBecomeMain();
    else
      pane->windowDidResignMain();
  }
}

}  // namespace Tarnwick
