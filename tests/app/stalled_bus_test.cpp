// A session bus that stops answering (the session's own bus daemon stopped
// with SIGSTOP) while the settings window is open: the window keeps
// answering. Its status updates go on from what the watch of the service's
// bus name last saw, a press of Start/Stop, a switch of panes and a second
// window (whose credential fields wait for the keyring on the same bus) do
// not wait, and between two status updates the event loop keeps running
// other timers. A program of its own, since it stops its session's bus.
#include "tests/app/PaneWindow.h"  // first: see AppTest.h

#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>

#include "app/TWServiceControl.h"
#include "platform/Identity.h"
#include "platform/RunningService.h"
#include "shared/Constants.h"

using namespace Tarnwick;
namespace fx = Tarnwick::Testing;

class StalledBusTest : public QObject {
  Q_OBJECT

 private slots:
  void theWindowKeepsAnswering() {
    // This process owns the service's name: the window sees a running
    // service, whose status it used to ask the bus for at every update.
    QCOMPARE(claimBusName(kServiceBundleIdentifier), BusNameClaim::Owned);
    fx::GeneralPaneWindow window;
    TWServiceControl* control = window.pane->serviceControl();
    QTRY_VERIFY(control->serviceRunning());

    fx::StoppedBus stalled(fx::appTestSession()->busPid());
    QVERIFY(stalled.stopped());
    // Ticks of a fast timer between consecutive status updates: a status
    // update that waited for the bus would leave one or two between them.
    int ticks = 0;
    std::vector<int> ticksBetweenUpdates;
    QTimer fast;
    fast.setInterval(20);
    connect(&fast, &QTimer::timeout, [&ticks] { ++ticks; });
    fast.start();
    QSignalSpy updates(control, &TWServiceControl::statusChanged);
    connect(control, &TWServiceControl::statusChanged, &fast, [&] {
      ticksBetweenUpdates.push_back(ticks);
      ticks = 0;
    });
    QTest::mouseClick(window.find<QPushButton>("startStopButton"), Qt::LeftButton);  // posts "stop"
    window.select(fx::LoggingTab);  // loads the logging pane, which posts and observes
    window.select(fx::GeneralTab);
    TWMainWindowController second;
    second.showWindow();
    QVERIFY(QTest::qWaitForWindowExposed(second.window()));
    QVERIFY(!second.window()->findChild<QLineEdit*>("usernameField")->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(updates.count() >= 4, 20000);
    // The first count may hold the time of the clicks and the tab switches.
    for (size_t i = 1; i < ticksBetweenUpdates.size(); ++i)
      QVERIFY2(ticksBetweenUpdates[i] >= 5, qPrintable(QString("only %1 ticks").arg(ticksBetweenUpdates[i])));
    QVERIFY(control->serviceRunning());  // as last seen
  }
};

TW_APP_TEST_MAIN(StalledBusTest)
#include "stalled_bus_test.moc"
