// The status display's reading of "status-report" notifications. This test
// process owns the service's bus name itself, so the pane sees a running
// service that never reports unless the test sends a report (with gdbus, as
// the service's own signal goes).
#include "tests/app/PaneWindow.h"  // first: see AppTest.h

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>

#include "app/TWGeneralSettingsViewController.h"
#include "app/TWMainWindowController.h"
#include "app/TWPreferencesTabViewController.h"
#include "app/TWServiceControl.h"
#include "platform/Identity.h"
#include "platform/RunningService.h"
#include "shared/Constants.h"
#include "tests/fixtures/NotificationCounter.h"

#undef emit  // Qt's keyword macro; ServiceSession::emit sends with gdbus

using namespace Tarnwick;
namespace fx = Tarnwick::Testing;

namespace {

// The status texts with every placeholder filled as a report of port 8124,
// NTLM and "refused" fills them, with the requested port 8123.
QString filledText(const char* key) {
  return TWText::filled(key, {{"{requested_local_port}", "8123"},
                              {"{actual_local_port}", "8124"},
                              {"{last_used_auth}", "NTLM"},
                              {"{last_error_text}", "refused"}});
}

const QString kFullReport =
    R"(, "LocalPort": 8124, "LastSuccessfulAuthMethod": "NTLM", "LastExceptionText": "refused"})";

}  // namespace

class StatusReportTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QCOMPARE(claimBusName(kServiceBundleIdentifier), BusNameClaim::Owned);
    fx::appTestSession()->writeDefaults("{\"LocalPort\": 8123}");
  }

  // Before any report: green, the "unknown" text with the requested port,
  // and one "request-status" per update.
  void beforeTheFirstReportEveryUpdateAsksForOne() {
    fx::GeneralPaneWindow window;
    TWServiceControl* control = window.pane->serviceControl();
    QTRY_VERIFY(control->serviceRunning());
    fx::NotificationCounter requests(kRequestStatusNotification);
    QSignalSpy updates(control, &TWServiceControl::statusChanged);
    QVERIFY(updates.wait(3000));  // two timer updates
    QVERIFY(updates.wait(3000));
    QVERIFY(fx::everythingPostedHasArrived());
    QCOMPARE(requests.count(), size_t(updates.count()));
    QCOMPARE(control->status().image, TWStatusImage::Available);
    QCOMPARE(window.find<QLabel>("statusTextLabel")->text(), TWText::text("SettingsPage_ServiceStatusText_Running"));
    QCOMPARE(*control->status().connectivity,
             TWText::filled("ServerStatus_Unknown", {{"{requested_local_port}", "8123"}}));
    QCOMPARE(window.find<QPushButton>("startStopButton")->text(),
             TWText::text("SettingsPage_ServiceStartStopButton_Stop"));
    QVERIFY2(!control->restartAttempted(), "the same build runs");
  }

  // The status is updated once a second while the pane is shown, and not
  // while another pane is.
  void theStatusPeriodIsOneSecondWhileThePaneIsShown() {
    fx::GeneralPaneWindow window;
    auto* timer = window.pane->serviceControl()->findChild<QTimer*>("serviceStatusTimer");
    QVERIFY(timer);
    QCOMPARE(timer->interval(), 1000);
    QVERIFY(timer->isActive());
    QVERIFY(!timer->isSingleShot());
    window.select(fx::LoggingTab);
    QVERIFY(!timer->isActive());
    window.select(fx::GeneralTab);
    QVERIFY(timer->isActive());
  }

  // Every status code: its image and its text with the report's values.
  void everyStatusCode_data() {
    QTest::addColumn<QString>("status");  // the report's "ServerStatus"
    QTest::addColumn<int>("image");
    QTest::addColumn<QString>("text");
    const int green = int(TWStatusImage::Available), yellow = int(TWStatusImage::PartiallyAvailable),
              red = int(TWStatusImage::Unavailable);
    QTest::newRow("0") << "0" << green << filledText("ServerStatus_Unknown");
    QTest::newRow("1") << "1" << yellow << filledText("ServerStatus_Stopped");
    QTest::newRow("2") << "2" << red << filledText("ServerStatus_BindFailed");
    QTest::newRow("3") << "3" << yellow << filledText("ServerStatus_NoRequests");
    QTest::newRow("4") << "4" << yellow << filledText("ServerStatus_PACDownloadProblem");
    QTest::newRow("5") << "5" << yellow << filledText("ServerStatus_PACExecuteProblem");
    QTest::newRow("6") << "6" << red << filledText("ServerStatus_ConnectionFailing");
    QTest::newRow("7") << "7" << yellow << filledText("ServerStatus_AuthFailing");
    QTest::newRow("8") << "8" << green << filledText("ServerStatus_WorkingWell");
    QTest::newRow("9") << "9" << yellow << filledText("ServerStatus_Restarting");
    QTest::newRow("10") << "10" << green << filledText("ServerStatus_ConnectingDirectly");
    QTest::newRow("11") << "11" << yellow << "";
    QTest::newRow("42") << "42" << yellow << "";
    QTest::newRow("-1") << "-1" << yellow << "";
    QTest::newRow("4294967295") << "4294967295" << yellow << "";
    QTest::newRow("fraction") << "8.5" << yellow << "";
    QTest::newRow("text") << "\"8\"" << yellow << "";
  }
  void everyStatusCode() {
    QFETCH(QString, status);
    QFETCH(int, image);
    QFETCH(QString, text);
    fx::GeneralPaneWindow window;
    QTRY_VERIFY(window.pane->serviceStatus().running);
    fx::appTestSession()->emit("status-report", (R"({"ServerStatus": )" + status + kFullReport).toStdString());
    auto* label = window.find<QLabel>("connectivityLabel");
    QTRY_VERIFY(label->text() == text && int(window.pane->serviceStatus().image) == image);
    // A screen reader hears what the colour means.
    QCOMPARE(fx::accessibleNameOf(window.find<QLabel>("statusIcon")),
             TWText::text(statusImageMeaningKey(TWStatusImage(image))));
    QVERIFY(label->isVisible());
    QCOMPARE(label->textFormat(), Qt::PlainText);
  }

  void missingKeysAndMarkup_data() {
    // clang-format off
    QTest::addColumn<QString>("report");
    QTest::addColumn<QString>("text");
    QTest::newRow("missing keys") << R"({"ServerStatus": 8})"
                                  << TWText::filled("ServerStatus_WorkingWellWithoutAuth", {{"{actual_local_port}", ""}});
    // A parent that asked for no credentials leaves no method to name.
    QTest::newRow("no method") << R"({"ServerStatus": 8, "LocalPort": 8124, "LastSuccessfulAuthMethod": ""})"
                               << TWText::filled("ServerStatus_WorkingWellWithoutAuth",
                                                 {{"{actual_local_port}", "8124"}});
    QTest::newRow("markup shown as it is") << R"({"ServerStatus": 6, "LastExceptionText": "<b>boom</b> &amp;"})"
                                           << TWText::filled("ServerStatus_ConnectionFailing",
                                                             {{"{last_error_text}", "<b>boom</b> &amp;"}});
    // clang-format on
  }
  void missingKeysAndMarkup() {
    QFETCH(QString, report);
    QFETCH(QString, text);
    fx::GeneralPaneWindow window;
    QTRY_VERIFY(window.pane->serviceStatus().running);
    fx::appTestSession()->emit("status-report", report.toStdString());
    QTRY_COMPARE(window.find<QLabel>("connectivityLabel")->text(), text);
  }

  // With a report there is no more asking, and unusable reports change nothing.
  void aReportEndsTheAskingAndUnusableOnesAreIgnored() {
    fx::GeneralPaneWindow window;
    TWServiceControl* control = window.pane->serviceControl();
    QTRY_VERIFY(control->serviceRunning());
    QSignalSpy updates(control, &TWServiceControl::statusChanged);
    fx::appTestSession()->emit("status-report", (R"({"ServerStatus": 7)" + kFullReport).toStdString());
    const QString text = filledText("ServerStatus_AuthFailing");
    QTRY_COMPARE(control->status().connectivity.value_or("?"), text);
    QVERIFY(fx::everythingPostedHasArrived());
    fx::NotificationCounter requests(kRequestStatusNotification);
    const int seen = updates.count();
    QTRY_VERIFY(updates.count() >= seen + 2);
    QVERIFY(fx::everythingPostedHasArrived());
    QCOMPARE(requests.count(), size_t(0));

    for (const char* unusable : {"5", "{\"ServerStatus\": ", "[8]", "\"8\""}) {
      fx::appTestSession()->emit("status-report", unusable);
      const int before = updates.count();
      QTRY_VERIFY(updates.count() > before);
      QCOMPARE(control->status().connectivity.value_or("?"), text);
      QCOMPARE(control->status().image, TWStatusImage::PartiallyAvailable);
    }
  }
};

TW_APP_TEST_MAIN(StatusReportTest)
#include "status_report_test.moc"
