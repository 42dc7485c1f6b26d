// A pane shown before the general one reads the registered defaults: the
// application registers them when it starts, before any pane loads. This
// program registers nothing itself (unlike the other widget tests), so only
// the application's start can have done it.
#include "tests/fixtures/ServiceSession.h"  // first: its emit() would clash with Qt's keyword

#include <QApplication>
#include <QTest>
#include <memory>

#include "app/TWAdvancedAuthViewController.h"
#include "app/TWLoggingViewController.h"
#include "app/TWMainWindowController.h"
#include "app/TWPreferencesTabViewController.h"
#include "app/TWTarnwickSettingsAppDelegate.h"
#include "app/TWText.h"

using namespace Tarnwick;

class FirstPaneTest : public QObject {
  Q_OBJECT

 private slots:
  void advancedAndLoggingPanesReadRegisteredYes() {
    TWTarnwickSettingsAppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    TWPreferencesTabViewController* tabs = delegate.mainWindowController()->tabViewController();
    tabs->selectTab(1);
    tabs->selectTab(3);
    auto* advanced = qobject_cast<TWAdvancedAuthViewController*>(tabs->pane(1));
    auto* logging = qobject_cast<TWLoggingViewController*>(tabs->pane(3));
    QVERIFY(advanced && logging);
    QVERIFY(advanced->allowBasicAuth());
    QVERIFY(logging->keepErrorLog());
  }
};

int main(int argc, char** argv) {
  Tarnwick::Testing::ServiceSession session({true, false});  // an empty defaults file
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  TWText::installTranslations();
  FirstPaneTest test;
  return QTest::qExec(&test, argc, argv);
}
#include "first_pane_test.moc"
