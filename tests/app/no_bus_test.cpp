// Without a session bus the service can be neither found nor stopped: the
// pane says so and its Start/Stop button stays disabled, instead of starting
// a new service at every press; the window itself works.
#include "tests/app/AppTest.h"  // first: see there

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>

#include "app/TWGeneralSettingsViewController.h"
#include "app/TWMainWindowController.h"
#include "app/TWPreferencesTabViewController.h"
#include "app/TWServiceControl.h"
#include "platform/DefaultsSuite.h"
#include "shared/Constants.h"

using namespace Tarnwick;
namespace fx = Tarnwick::Testing;

class NoBusTest : public QObject {
  Q_OBJECT

 private slots:
  void startStopDisabledAndExplained() {
    TWMainWindowController controller;
    controller.showWindow();
    auto* pane = qobject_cast<TWGeneralSettingsViewController*>(controller.tabViewController()->pane(0));
    auto* button = controller.window()->findChild<QPushButton*>("startStopButton");
    QVERIFY(!button->isEnabled());
    auto* problem = controller.window()->findChild<QLabel*>("serviceProblemLabel");
    QVERIFY(problem->isVisible());
    QCOMPARE(problem->text(), TWText::text("SettingsPage_NoBus"));
    QCOMPARE(pane->serviceStatus().image, TWStatusImage::None);
    QVERIFY(!pane->serviceStatus().canControl);
    // A press cannot happen, and no later status enables the button.
    QTest::mouseClick(button, Qt::LeftButton);
    QSignalSpy updates(pane->serviceControl(), &TWServiceControl::statusChanged);
    QVERIFY(updates.wait(3000));
    QVERIFY(!button->isEnabled());
    // Saving still works.
    QTRY_COMPARE(DefaultsSuite(fx::appTestSession()->defaultsPath()).storedObjectForKey(kLocalPortKey),
                 std::optional<DefaultsValue>(int64_t(8079)));
  }
};

TW_APP_TEST_MAIN_IN(NoBusTest, (Tarnwick::Testing::ServiceSession::Options{false, false}))
#include "no_bus_test.moc"
