// The settings window on one of its tabs, driven as a person would, for the
// tests of the panes.
#pragma once

#include "tests/app/AppTest.h"  // first: see there

#include <QLineEdit>
#include <QTabWidget>

#include "app/TWGeneralSettingsViewController.h"
#include "app/TWMainWindowController.h"
#include "app/TWPreferencesTabViewController.h"

namespace Tarnwick::Testing {

// The tab indexes: general, advanced authentication, bypass patterns, logging.
enum PaneTab { GeneralTab, AdvancedAuthTab, ExceptionsTab, LoggingTab };

class PaneWindow {
 public:
  // Shows the window (its first tab) and, when `tab` is another one, switches to it.
  explicit PaneWindow(int tab) {
    _controller.showWindow();
    _shown = QTest::qWaitForWindowExposed(_controller.window());
    if (tab != GeneralTab) select(tab);
  }
  bool shown() const { return _shown; }

  void select(int tab) {
    TWPreferencesTabViewController* tabs = _controller.tabViewController();
    tabs->selectTab(tab);
    QTRY_VERIFY(!tabs->isAnimating());
  }

  template <class Pane>
  Pane* pane(int tab) const {
    return qobject_cast<Pane*>(_controller.tabViewController()->pane(tab));
  }

  template <class Widget>
  Widget* control(const char* objectName) const {
    return _controller.window()->findChild<Widget*>(objectName);
  }

  TWMainWindowController& controller() { return _controller; }
  QMainWindow* window() const { return _controller.window(); }

  // Makes another window the active one and then this one again: the
  // panes hear "resigned main", then "became main".
  bool activateAgain() {
    QWidget other;
    other.setObjectName("otherWindow");
    other.show();
    other.activateWindow();
    if (!QTest::qWaitForWindowActive(&other)) return false;
    window()->activateWindow();
    return QTest::qWaitForWindowActive(window());
  }

 private:
  TWMainWindowController _controller;
  bool _shown = false;
};

// The window on its general pane, shown and active, for the tests of that
// pane; asking for a control it does not have ends the test program.
class GeneralPaneWindow : public PaneWindow {
 public:
  GeneralPaneWindow() : PaneWindow(GeneralTab) {
    QVERIFY(shown());
    QVERIFY(QTest::qWaitForWindowActive(window()));
    pane = PaneWindow::pane<TWGeneralSettingsViewController>(GeneralTab);
    QVERIFY(pane);
  }

  template <class T>
  T* find(const char* name) const {
    T* widget = control<T>(name);
    if (!widget) qFatal("no %s", name);
    return widget;
  }
  // Types `text` into the field as a person would: focus, select all, type.
  void type(const char* name, const QString& text) const {
    auto* field = find<QLineEdit>(name);
    field->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_Delete);
    if (!text.isEmpty()) QTest::keyClicks(field, text);
  }
  void typeAndLeave(const char* name, const QString& text) const {
    type(name, text);
    QTest::keyClick(find<QLineEdit>(name), Qt::Key_Tab);
  }

  TWGeneralSettingsViewController* pane = nullptr;
};

}  // namespace Tarnwick::Testing
