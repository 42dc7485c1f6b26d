#include "app/TWAboutWindowController.h"

#include <QDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

#include "app/TWText.h"

namespace Tarnwick {

TWAboutWindowController::TWAboutWindowController() : _content(std::make_unique<TWAboutViewController>()) {
  // A dialog, as a screen reader should hear it; Escape closes it.
  _window = new QDialog;
  _window->setObjectName("aboutWindow");
  _window->setWindowTitle(TWText::text("About_Title"));
  _window->setAccessibleName(_window->windowTitle());
  auto* layout = new QVBoxLayout(_window);
  layout->addWidget(_content->view());
  new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), _window.data(), _window.data(), &QWidget::close);
  windowDidLoad();
}

TWAboutWindowController::~TWAboutWindowController() { delete _window; }

void TWAboutWindowController::windowDidLoad() {
  // Sized first, since the centred position is worked out from the size.
  _window->adjustSize();
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame = _window->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    _window->move(frame.topLeft());
  }
}

void TWAboutWindowController::showWindow() {
  _window->show();
  _window->raise();
  _window->activateWindow();
}

}  // namespace Tarnwick
