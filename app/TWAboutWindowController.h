// The About window, a dialog centred on the screen when it is first made;
// Escape and Ctrl+W close it.
#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>

#include "app/TWAboutViewController.h"

namespace Tarnwick {

class TWAboutWindowController {
 public:
  TWAboutWindowController();
  ~TWAboutWindowController();

  QWidget* window() const { return _window; }
  TWAboutViewController* viewController() const { return _content.get(); }
  void showWindow();

 private:
  void windowDidLoad();

  std::unique_ptr<TWAboutViewController> _content;
  QPointer<QWidget> _window;
};

}  // namespace Tarnwick
