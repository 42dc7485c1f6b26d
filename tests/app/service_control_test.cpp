// Service control against the real TarnwickService in the test session: the
// status without a service, Start and Stop through the button, the build
// check with a copy of the service of another build, the login item, and
// the screenshot mode doing none of it.
#include "tests/app/PaneWindow.h"  // first: see AppTest.h

#include <signal.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <filesystem>
#include <fstream>

#include "app/TWGeneralSettingsViewController.h"
#include "app/TWLoginItem.h"
#include "app/TWMainWindowController.h"
#include "app/TWPreferencesTabViewController.h"
#include "app/TWServiceControl.h"
#include "app/TWServiceStatusView.h"
#include "platform/DistributedNotificationCenter.h"
#include "platform/Identity.h"
#include "platform/RunningService.h"
#include "shared/Constants.h"
#include "shared/TarnwickModel.h"
#include "tests/fixtures/NotificationCounter.h"

#undef emit  // Qt's keyword macro; ServiceSession::emit sends with gdbus

using namespace Tarnwick;
namespace fx = Tarnwick::Testing;

namespace {

// Asks the bus who owns the service's name, so the tests check the process itself and not what the
// window claims. Empty means that no service is running.
std::optional<uint32_t> servicePid() { return busNameOwnerProcessId(kServiceBundleIdentifier); }

// A service that a test started through the window, stopped by its id.
void stopServiceOfThisSession() {
  // With no owner of the name there is nothing to kill, so this also fits after tests that started
  // nothing.
  if (auto pid = servicePid()) {
    ::kill(static_cast<pid_t>(*pid), SIGTERM);
    // SIGTERM only asks for the exit. Waiting until the name is free keeps the old process from
    // being found by the next test; after ten seconds the wait gives up without failing the test.
    fx::eventually([] { return !servicePid(); }, std::chrono::seconds(10));
  }
}

// A copy of the embedded service whose build record says 9.
std::string serviceOfAnotherBuild() {
  const std::string copy = fx::appTestSession()->dir() + "/OtherTarnwickService";
  std::string bytes = fx::readFile(TWServiceControl::embeddedServicePath());
  const std::string record = std::string("\x02Tarnwick-CFBundleVersion=") + TWTarnwickModel::bundleVersion() + "\x03";
  const size_t at = bytes.find(record);
  if (at == std::string::npos) return "";
  bytes.replace(at, record.size(), "\x02Tarnwick-CFBundleVersion=9\x03");
  std::ofstream(copy, std::ios::binary) << bytes;
  ::chmod(copy.c_str(), 0755);
  return copy;
}

}  // namespace

class ServiceControlTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    fx::setAppArguments({});
    if (auto path = TWLoginItem::entryPath()) std::filesystem::remove(*path);
  }
  void cleanup() { stopServiceOfThisSession(); }

  void noServiceIsGreyWithoutAsking() {
    fx::NotificationCounter requests(kRequestStatusNotification);
    fx::GeneralPaneWindow window;
    QSignalSpy updates(window.pane->serviceControl(), &TWServiceControl::statusChanged);
    QVERIFY(updates.wait(3000));
    QVERIFY(!window.pane->serviceStatus().running);
    QCOMPARE(window.pane->serviceStatus().image, TWStatusImage::None);
    QCOMPARE(window.find<QLabel>("statusTextLabel")->text(), TWText::text("SettingsPage_ServiceStatusText_NotRunning"));
    QCOMPARE(window.find<QPushButton>("startStopButton")->text(),
             TWText::text("SettingsPage_ServiceStartStopButton_Start"));
    QCOMPARE(window.pane->serviceStatus().connectivity, std::nullopt);
    QVERIFY(!window.find<QLabel>("connectivityLabel")->isVisible());
    QCOMPARE(requests.count(), size_t(0));
  }

  void startAndStopThroughTheButton() {
    fx::GeneralPaneWindow window;
    auto* button = window.find<QPushButton>("startStopButton");
    QSignalSpy presses(window.find<TWServiceStatusView>("serviceGroup"), &TWServiceStatusView::startStopPressed);
    button->setFocus(Qt::TabFocusReason);
    QTest::keyClick(button, Qt::Key_Space);
    QTest::keyClick(button, Qt::Key_Space);  // within 0.25 s: the button takes no press
    QCOMPARE(presses.count(), 1);
    QVERIFY(button->hasFocus());  // a second Space goes to the button, not the next control
    QTRY_VERIFY_WITH_TIMEOUT(servicePid().has_value(), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(window.find<QLabel>("statusTextLabel")->text(),
                              TWText::text("SettingsPage_ServiceStatusText_Running"), 5000);
    QCOMPARE(button->text(), TWText::text("SettingsPage_ServiceStartStopButton_Stop"));
    // The service answers the pane's request: its report reaches the display.
    QTRY_VERIFY_WITH_TIMEOUT(window.pane->serviceStatus().connectivity.value_or("") !=
                                 TWText::filled("ServerStatus_Unknown", {{"{requested_local_port}", "8079"}}),
                             10000);

    QTRY_VERIFY(window.find<TWServiceStatusView>("serviceGroup")->takesPresses());
    QTest::keyClick(button, Qt::Key_Space);
    QCOMPARE(presses.count(), 2);
    QTRY_VERIFY_WITH_TIMEOUT(!servicePid().has_value(), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(window.find<QLabel>("statusTextLabel")->text(),
                              TWText::text("SettingsPage_ServiceStatusText_NotRunning"), 5000);
    // After Stop the button offers Start again.
    QTRY_COMPARE(button->text(), TWText::text("SettingsPage_ServiceStartStopButton_Start"));
    QVERIFY(button->hasFocus());
    QTRY_VERIFY_WITH_TIMEOUT(fx::appTestSession()->errorLog().find("Tarnwick service exits.") != std::string::npos,
                             10000);
  }

  void aLaunchThatFailsSaysWhy() {
    // An empty string means success, so a launch of a file that does not exist must return some
    // text.
    const std::string problem = TWServiceControl::launchService(fx::appTestSession()->dir() + "/no-such-service");
    QVERIFY(!problem.empty());
  }

  // A service of another build: one "stop", then the embedded build runs.
  void anotherBuildIsReplacedOnce() {
    const std::string copy = serviceOfAnotherBuild();
    QCOMPARE(TWTarnwickModel::bundleVersionOfExecutable(copy), std::optional<std::string>("9"));

    QCOMPARE(TWLoginItem::setEnabled(true, TWServiceControl::embeddedServicePath()), std::string());
    fx::ServiceProcess other(*fx::appTestSession(), {}, copy);
    QTRY_VERIFY_WITH_TIMEOUT(servicePid() == std::optional<uint32_t>(other.pid()), 20000);
    fx::NotificationCounter stops(kStopNotification);
    fx::GeneralPaneWindow window;
    QTRY_VERIFY_WITH_TIMEOUT(window.pane->serviceControl()->restartAttempted(), 10000);
    QCOMPARE(other.wait(std::chrono::seconds(20)), std::optional<int>(0));
    QTRY_VERIFY_WITH_TIMEOUT(servicePid() && *servicePid() != uint32_t(other.pid()), 20000);
    QCOMPARE(TWServiceControl::runningServiceVersion(*servicePid()), TWServiceControl::embeddedServiceVersion());
    QVERIFY(TWLoginItem::isEnabled());
    QSignalSpy updates(window.pane->serviceControl(), &TWServiceControl::statusChanged);
    QTRY_VERIFY_WITH_TIMEOUT(updates.count() >= 2, 5000);
    QCOMPARE(stops.count(), size_t(1));
  }

  // With the login item off, the other build is stopped and nothing else:
  // the login item stays off and no service is started.
  void anotherBuildWithTheLoginItemOffIsOnlyStopped() {
    const std::string copy = serviceOfAnotherBuild();
    QVERIFY(!copy.empty());
    fx::ServiceProcess other(*fx::appTestSession(), {}, copy);
    QTRY_VERIFY_WITH_TIMEOUT(servicePid() == std::optional<uint32_t>(other.pid()), 20000);
    fx::NotificationCounter stops(kStopNotification);
    fx::GeneralPaneWindow window;
    TWServiceControl* control = window.pane->serviceControl();
    QTRY_VERIFY_WITH_TIMEOUT(control->restartAttempted(), 10000);
    QCOMPARE(other.wait(std::chrono::seconds(20)), std::optional<int>(0));
    QTRY_VERIFY_WITH_TIMEOUT(!control->serviceRunning(), 10000);
    // Three status periods: longer than the login item's off-and-on steps.
    QSignalSpy updates(control, &TWServiceControl::statusChanged);
    QTRY_VERIFY_WITH_TIMEOUT(updates.count() >= 3, 10000);
    QVERIFY(!std::filesystem::exists(*TWLoginItem::entryPath()));
    QVERIFY(!window.find<QCheckBox>("loginItemCheckBox")->isChecked());
    QVERIFY(!control->loginItemEnabled());
    QVERIFY(!servicePid().has_value());
    QVERIFY(fx::everythingPostedHasArrived());
    QCOMPARE(stops.count(), size_t(1));
  }

  void loginItemWrittenAndRemovedByTheControl() {
    fx::GeneralPaneWindow window;
    auto* box = window.find<QCheckBox>("loginItemCheckBox");
    QVERIFY(!box->isChecked());
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
    const std::string path = *TWLoginItem::entryPath();
    QVERIFY(std::filesystem::exists(path));
    QVERIFY(fx::readFile(path).find("Exec=" + TWServiceControl::embeddedServicePath() + "\n") != std::string::npos);
    // Listed in the desktop's Startup Applications.
    QVERIFY(fx::readFile(path).find("NoDisplay") == std::string::npos);
    QTRY_VERIFY_WITH_TIMEOUT(servicePid().has_value(), 20000);  // enabling starts the service
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
    QVERIFY(!std::filesystem::exists(path));
    QVERIFY(servicePid().has_value());  // disabling stops nothing

    // Switched off from elsewhere: seen when the window comes to the front.
    QCOMPARE(TWLoginItem::setEnabled(true, "/x"), std::string());
    std::ofstream(path, std::ios::app) << "Hidden=true\n";
    QVERIFY(window.activateAgain());
    QVERIFY(!box->isChecked());
  }

  void loginItemEntryReading_data() {
    QTest::addColumn<QString>("extra");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("plain") << "" << true;
    QTest::newRow("Hidden=true") << "Hidden=true\n" << false;
    QTest::newRow("Hidden=false") << "Hidden=false\n" << true;
    QTest::newRow("GNOME switch off") << "X-GNOME-Autostart-enabled=false\n" << false;
    // The appended line falls under the last group header, here the action's, so it does not
    // switch off the entry itself.
    QTest::newRow("Hidden in another group") << "[Desktop Action x]\nHidden=true\n" << true;
  }
  void loginItemEntryReading() {
    QFETCH(QString, extra);
    QFETCH(bool, enabled);
    QCOMPARE(TWLoginItem::setEnabled(true, "/opt/x/TarnwickService"), std::string());
    // Append mode keeps the entry just written, and the temporary stream closes at the end of the
    // statement, before isEnabled reads the file.
    std::ofstream(*TWLoginItem::entryPath(), std::ios::app) << extra.toStdString();
    QCOMPARE(TWLoginItem::isEnabled(), enabled);
  }

  void execQuoting_data() {
    // clang-format off
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("exec");
    QTest::newRow("plain") << "/opt/tarnwick/TarnwickService" << "/opt/tarnwick/TarnwickService";
    QTest::newRow("space") << "/opt/my apps/TarnwickService" << "\"/opt/my apps/TarnwickService\"";
    // Two layers of escaping: quoting puts a backslash before the dollar and the quote, and the
    // desktop file's string rules double that backslash. So a$b becomes a\\$b in the file, and a
    // single backslash in a path becomes four.
    QTest::newRow("dollar and quote") << "/opt/a$b\"c/T" << "\"/opt/a\\\\$b\\\\\"c/T\"";
    QTest::newRow("backslash") << "/opt/a\\b/T" << "\"/opt/a\\\\\\\\b/T\"";
    // A percent sign starts a field code in an Exec line, so it is doubled; it does not need
    // quotes.
    QTest::newRow("percent") << "/opt/100%/T" << "/opt/100%%/T";
    // clang-format on
  }
  void execQuoting() {
    QFETCH(QString, path);
    QFETCH(QString, exec);
    QCOMPARE(QString::fromStdString(TWLoginItem::execArgument(path.toStdString())), exec);
  }

  void screenshotModeRunsNoneOfIt() {
    fx::setAppArguments({"-TWTarnwickScreenshotMode", "1"});
    fx::NotificationCounter requests(kRequestStatusNotification);
    fx::NotificationCounter stops(kStopNotification);
    fx::GeneralPaneWindow window;
    fx::NotificationCounter reports(kStatusReportNotification);
    fx::appTestSession()->emit("status-report", R"({"ServerStatus": 6})");
    QTest::mouseClick(window.find<QPushButton>("startStopButton"), Qt::LeftButton);
    {
      auto* box = window.find<QCheckBox>("loginItemCheckBox");
      QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
      QVERIFY(!box->isChecked());
    }
    // The report has reached the window (which ignores it), what the clicks
    // would have posted has come back, and no status period runs: a sample
    // has no service control.
    QTRY_COMPARE(reports.count(), size_t(1));
    QCoreApplication::processEvents();
    QVERIFY(fx::everythingPostedHasArrived());
    QCOMPARE(window.pane->serviceControl(), nullptr);
    QCOMPARE(window.pane->serviceStatus().image, TWStatusImage::Available);
    QCOMPARE(requests.count(), size_t(0));
    QCOMPARE(stops.count(), size_t(0));
    QVERIFY(!servicePid().has_value());
    QVERIFY(!std::filesystem::exists(*TWLoginItem::entryPath()));
  }
};

TW_APP_TEST_MAIN(ServiceControlTest)
#include "service_control_test.moc"
