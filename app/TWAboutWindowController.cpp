#include "app/TWAboutWindowController.h"

#include <QGuiApplication>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

#include "app/TWText.h"

namespace Tarnwick {

TWAboutWindowController::TWAboutWindowController() : _content(std::make_unique<TWAboutViewController>()) {
  _window = new QWidget(nullptr, Qt::Dialog);
  _window->setObjectName("aboutWindow");
  _window->setWindowTitle(TWText::text("About_Title"));
  _window->setAccessibleName(_window->windowTitle());
  auto* layout = new QVBoxLayout(_window);
  layout->addWidget(_content->view());
  for (const QKeySequence& key : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)})
    new QShortcut(key, _window.data(), _window.data(), &QWidget::close);
  windowDidLoad();
}

TWAboutWindowController::~TWAboutWindowController() { delete _window; }

void TWAboutWindowController::windowDidLoad() {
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
