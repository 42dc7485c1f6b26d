// The status display's reading of "status-report" notifications. This test
// process owns the service's bus name itself, so the pane sees a running
// service that never reports unless the test sends a report (with gdbus, as
// the service's own signal goes).
#include "tests/app/AppTest.h"  // first: see there

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>

#include "app/TWGeneralSettingsViewController.h"
#include "app/TWMainWindowController.h"
#include "app/TWPreferencesTabViewController.h"
#include "platform/Identity.h"
#include "platform/RunningService.h"
#include "shared/Constants.h"
#include "tests/fixtures/NotificationCounter.h"

#undef emit  // Qt's keyword macro; ServiceSession::emit sends with gdbus

using namespace Tarnwick;
namespace fx = Tarnwick::Testing;

class StatusReportTest : public QObject {
  Q_OBJECT

 private slots:
  // Runs before every test. If the name can't be owned this fails, and Qt Test then runs none of
  // the test functions, which all depend on a service that seems to be running.
  void initTestCase() { QCOMPARE(claimBusName(kServiceBundleIdentifier), BusNameClaim::Owned); }

  // Before any report: green, the "unknown" text with the requested port,
  // and one "request-status" per update.
  void beforeTheFirstReportEveryUpdateAsksForOne() {
    // Stored before the controller is built, so the pane finds 8123 as the requested port when it
    // loads.
    fx::appTestSession()->writeDefaults("{\"LocalPort\": 8123}");
    // Starts counting before the window exists, so that the request sent while the pane loads is
    // included.
    fx::NotificationCounter requests(kRequestStatusNotification);
    TWMainWindowController controller;
    controller.showWindow();
    auto* pane = qobject_cast<TWGeneralSettingsViewController*>(controller.tabViewController()->pane(0));
    // The pane exists only once the window is shown, so this spy misses the update made at load.
    // That is the 1 added in the comparison below: two updates seen by the spy go with three
    // requests.
    QSignalSpy updates(pane, &TWGeneralSettingsViewController::serviceStatusUpdated);
    QVERIFY(updates.wait(3000));
    QVERIFY(updates.wait(3000));  // two timer updates after the one at load
    // Requests arrive over the bus after the update that caused them, so both counts are read
    // again until they agree.
    QTRY_COMPARE(requests.count(), size_t(updates.count() + 1));
    QVERIFY(pane->serviceRunning());
    QCOMPARE(pane->statusImage(), TWStatusImage::Available);
    QCOMPARE(pane->statusText(), TWText::text("SettingsPage_ServiceStatusText_Running"));
    QCOMPARE(*pane->connectivityStatus(), TWText::filled("ServerStatus_Unknown", {{"{requested_local_port}", "8123"}}));
    QCOMPARE(controller.window()->findChild<QPushButton*>("startStopButton")->text(),
             TWText::text("SettingsPage_ServiceStartStopButton_Stop"));
    QVERIFY2(!pane->restartAttempted(), "the same build runs");
  }

  void reports_data() {
    QTest::addColumn<QString>("report");  // the notification's object; "" for none
    QTest::addColumn<int>("image");
    QTest::addColumn<QString>("text");    // {port}: the requested port
    // The images travel through the table as int and are compared as int in the test function.
    const int green = int(TWStatusImage::Available), yellow = int(TWStatusImage::PartiallyAvailable),
              red = int(TWStatusImage::Unavailable);
    // The tail shared by most rows. It begins with a comma because it is spliced in after the
    // status number, and the closing brace is added behind it.
    const QString full = R"(, "LocalPort": 8124, "LastSuccessfulAuthMethod": "NTLM", "LastExceptionText": "refused")";
    QTest::newRow("6") << R"({"ServerStatus": 6)" + full + "}" << red
                       << TWText::filled("ServerStatus_ConnectionFailing", {{"{last_error_text}", "refused"}});
    QTest::newRow("7") << R"({"ServerStatus": 7)" + full + "}" << yellow
                       << TWText::filled("ServerStatus_AuthFailing", {{"{last_error_text}", "refused"}});
    QTest::newRow("8") << R"({"ServerStatus": 8)" + full + "}" << green
                       << TWText::filled("ServerStatus_WorkingWell",
                                         {{"{actual_local_port}", "8124"}, {"{last_used_auth}", "NTLM"}});
    // This row and the next three give a status that matches no text: the image is yellow and the
    // text empty, although the other keys are present. 4294967295 would wrap to -1 in 32 bits, and
    // 8.5 cut down to 8 would wrongly show green.
    QTest::newRow("42") << R"({"ServerStatus": 42)" + full + "}" << yellow << "";
    QTest::newRow("-1") << R"({"ServerStatus": -1)" + full + "}" << yellow << "";
    QTest::newRow("4294967295") << R"({"ServerStatus": 4294967295)" + full + "}" << yellow << "";
    QTest::newRow("fraction") << R"({"ServerStatus": 8.5)" + full + "}" << yellow << "";
    // Keys left out of the report fill their placeholders with nothing; the placeholder names must
    // not remain in the text.
    QTest::newRow("missing keys") << R"({"ServerStatus": 8})" << green
                                  << TWText::filled("ServerStatus_WorkingWell",
                                                    {{"{actual_local_port}", ""}, {"{last_used_auth}", ""}});
    QTest::newRow("markup shown as it is") << R"({"ServerStatus": 6, "LastExceptionText": "<b>boom</b> &amp;"})"
                                           << red
                                           << TWText::filled("ServerStatus_ConnectionFailing",
                                                             {{"{last_error_text}", "<b>boom</b> &amp;"}});
  }
  void reports() {
    QFETCH(QString, report);
    QFETCH(int, image);
    QFETCH(QString, text);
    TWMainWindowController controller;
    controller.showWindow();
    auto* pane = qobject_cast<TWGeneralSettingsViewController*>(controller.tabViewController()->pane(0));
    QSignalSpy updates(pane, &TWGeneralSettingsViewController::serviceStatusUpdated);
    // Created after the window is shown, unlike in the test above, because the request made at
    // load comes before any report and must not count.
    fx::NotificationCounter requests(kRequestStatusNotification);
    fx::appTestSession()->emit("status-report", report.toStdString());
    // The "?" keeps a status that was never set apart from one set to empty text, which the yellow
    // rows expect.
    QTRY_COMPARE(pane->connectivityStatus().value_or("?"), text);
    QCOMPARE(int(pane->statusImage()), image);
    auto* label = controller.window()->findChild<QLabel*>("connectivityLabel");
    QCOMPARE(label->text(), text);
    QCOMPARE(label->textFormat(), Qt::PlainText);
    // With a report there is no more asking.
    const int seen = updates.count();
    // Without a report each update would send a request, so letting two more updates pass gives
    // the zero below its meaning.
    QTRY_VERIFY(updates.count() >= seen + 2);
    QCOMPARE(requests.count(), size_t(0));

    // Unusable reports change nothing.
    for (const char* unusable : {"5", "{\"ServerStatus\": ", "[8]", "\"8\""}) {
      // The four bodies are a bare number, JSON that breaks off, an array and a string; none of
      // them is an object with a status.
      fx::appTestSession()->emit("status-report", unusable);
      // Read after the send, so the update waited for comes later than the unusable report. The
      // text must still be that of the good report.
      const int before = updates.count();
      QTRY_VERIFY(updates.count() > before);
      QCOMPARE(pane->connectivityStatus().value_or("?"), text);
    }
  }
};

TW_APP_TEST_MAIN(StatusReportTest)
#include "status_report_test.moc"
