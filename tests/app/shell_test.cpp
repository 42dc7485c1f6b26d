// The settings window's frame: the four tabs in order, panes built when
// first shown, the window taking each pane's size (animated on every switch
// but the first), the About window, the texts by key and the command line.
#include "tests/app/AppTest.h"  // first: see there

#include <QAbstractButton>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTabBar>
#include <QSignalSpy>
#include <QTabWidget>

#include "app/TWAboutViewController.h"
#include "app/TWAboutWindowController.h"
#include "app/TWMainWindowController.h"
#include "app/TWPreferencesTabViewController.h"
#include "shared/Constants.h"

using namespace Tarnwick;

class ShellTest : public QObject {
  Q_OBJECT

 private slots:
  // The order of checks matters: all four panes must still be null before showWindow, because
  // showing the window selects tab 0 and so builds its pane.
  void tabsInOrderGeneralFirstAndPanesBuiltWhenShown() {
    TWMainWindowController controller;
    TWPreferencesTabViewController* tabs = controller.tabViewController();
    QCOMPARE(tabs->count(), 4);
    // Both arrays run parallel to the tab index, so entry i names the page and the title of tab i;
    // moving a tab means moving its entry in both.
    const char* pages[] = {"generalTab", "advancedAuthTab", "exceptionsTab", "loggingTab"};
    const char* titles[] = {"SettingsTab_General", "SettingsTab_AdvancedAuth", "SettingsTab_Exceptions",
                            "SettingsTab_Logging"};
    for (int i = 0; i < 4; ++i) {
      QCOMPARE(tabs->tabView()->widget(i)->objectName(), QString(pages[i]));
      QCOMPARE(tabs->tabView()->tabText(i), TWText::text(titles[i]));
      QVERIFY(!tabs->pane(i));
    }
    controller.showWindow();
    QVERIFY(QTest::qWaitForWindowExposed(controller.window()));
    QCOMPARE(tabs->tabView()->currentIndex(), 0);
    QVERIFY(tabs->pane(0) && tabs->pane(0)->isViewLoaded());
    QVERIFY(!tabs->pane(1) && !tabs->pane(2) && !tabs->pane(3));
    // Jumping from tab 0 straight to tab 3 shows that selection builds just the pane it lands on:
    // 1 and 2 stay null although they lie between.
    tabs->selectTab(3);
    QVERIFY(tabs->pane(3));
    QVERIFY(!tabs->pane(1) && !tabs->pane(2));
  }

  // Follows one window through four selections: tab 0 on showing, then 1, 0 and 1 again. Later
  // steps rely on sizes recorded in earlier ones, so the steps can't be reordered.
  void firstSelectionSizesAtOnceLaterSwitchesAnimate() {
    TWMainWindowController controller;
    TWPreferencesTabViewController* tabs = controller.tabViewController();
    // The spy has to exist before showWindow, or the paneShown signal of the first pane would be
    // missed and the count of 1 below would fail.
    QSignalSpy shown(tabs, &TWPreferencesTabViewController::paneShown);
    controller.showWindow();
    QVERIFY(QTest::qWaitForWindowExposed(controller.window()));
    QVERIFY(!tabs->isAnimating());
    QCOMPARE(shown.count(), 1);
    // Kept as the reference for the return to tab 0 further down, where the window must come back
    // to exactly this size.
    const QSize generalSize = controller.window()->size();
    QVERIFY(!tabs->pane(0)->preferredContentSize().isEmpty());

    tabs->selectTab(1);
    // Checked straight after selectTab, before the event loop runs again, so the animation can't
    // have finished yet.
    QVERIFY(tabs->isAnimating());
    QWidget* incoming = tabs->pane(1)->view();
    QVERIFY(!incoming->isVisible());  // hidden while the window resizes
    // QTRY_VERIFY keeps the event loop turning while it waits; a plain QVERIFY would fail here
    // because the animation needs events to advance.
    QTRY_VERIFY(!tabs->isAnimating());
    QVERIFY(incoming->isVisible());
    QCOMPARE(shown.count(), 2);
    // The signal's first argument is the tab index, so the second emission must carry 1.
    QCOMPARE(shown.last().at(0).toInt(), 1);

    // A size once measured stays, even when the pane grows afterwards.
    const QSize measured = tabs->pane(1)->preferredContentSize();
    // Makes the pane demand more than was measured: a pane measured at 400 by 300 would now need
    // at least 405 by 305. Measuring again on the second visit would therefore give a different
    // size and fail the last comparison.
    incoming->setMinimumSize(measured + QSize(5, 5));
    tabs->selectTab(0);
    QTRY_VERIFY(!tabs->isAnimating());
    QCOMPARE(controller.window()->size(), generalSize);
    tabs->selectTab(1);
    QTRY_VERIFY(!tabs->isAnimating());
    QCOMPARE(tabs->pane(1)->preferredContentSize(), measured);
  }

  // Screen readers and tests find every control by its names.
  void everyControlIsNamed() {
    TWMainWindowController controller;
    controller.showWindow();
    // Panes are built on selection, so each tab is visited first; otherwise findChildren would see
    // the controls of the first pane alone. The loop doesn't wait between switches, so a selection
    // may arrive while the previous resize is still running, and one wait after the loop covers
    // them all.
    for (int i = 0; i < controller.tabViewController()->count(); ++i) controller.tabViewController()->selectTab(i);
    QTRY_VERIFY(!controller.tabViewController()->isAnimating());
    // The search is recursive and includes hidden widgets, so controls on tabs that are no longer
    // in front are checked too.
    const auto controls = controller.window()->findChildren<QWidget*>();
    int checked = 0;
    for (QWidget* widget : controls) {
      // Only buttons and line edits must have names here; labels, containers and other widgets are
      // passed over.
      if (!qobject_cast<QAbstractButton*>(widget) && !qobject_cast<QLineEdit*>(widget)) continue;
      // Qt's own parts: the tab bar's scroll buttons, the menu bar's extension.
      if (qobject_cast<QTabBar*>(widget->parentWidget()) || widget->objectName().startsWith("qt_")) continue;
      // The failure message falls back to the class name because there is no object name to print.
      // Once this check has passed, the next one can identify the widget by its object name.
      QVERIFY2(!widget->objectName().isEmpty(), widget->metaObject()->className());
      QVERIFY2(!widget->accessibleName().isEmpty(), qPrintable(widget->objectName()));
      ++checked;
    }
    // A lower bound, so that the test can't pass merely because the filters above skipped
    // everything or no pane was built.
    QVERIFY(checked >= 10);
  }

  void aboutWindowShowsNameVersionAndCopyright() {
    TWAboutWindowController about;
    TWAboutViewController* pane = about.viewController();
    QCOMPARE(pane->versionString(), QString("1.0.0 (1)"));
    // The expected name is the part of the program's path after the last slash, so renaming the
    // executable changes the expected name with it.
    QCOMPARE(pane->appName(), QCoreApplication::applicationFilePath().section('/', -1));
    QVERIFY(pane->copyrightText().startsWith("Copyright"));
    auto* version = about.window()->findChild<QLabel*>("versionLabel");
    // findChild gives null when no label has that name; the && then fails the check instead of
    // dereferencing null.
    QVERIFY(version && version->text().contains("1.0.0 (1)"));
    QCOMPARE(version->textFormat(), Qt::PlainText);
    QCOMPARE(TWAboutViewController::supportPageUrl().toString(), QString("https://tarnwick.example/support"));
    // The acknowledgements page ships beside the program and names the libraries.
    const QUrl page = TWAboutViewController::acknowledgementsPageUrl();
    // Must hold before toLocalFile is used, since that gives an empty path for a URL that isn't a
    // local file.
    QVERIFY(page.isLocalFile());
    QFile file(page.toLocalFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray html = file.readAll();
    // A case-sensitive search of the raw bytes: each name must appear in the page spelled exactly
    // as here.
    for (const char* library : {"Qt 6", "POCO", "Protocol Buffers", "OpenSSL", "libsecret", "Duktape", "libplist"})
      QVERIFY2(html.contains(library), library);
  }

  // Every key the panes use has an English text; a key without one shows itself.
  void textsByKey() {
    const char* keys[] = {
        "ServerStatus_Unknown", "ServerStatus_Stopped", "ServerStatus_BindFailed", "ServerStatus_NoRequests",
        "ServerStatus_PACDownloadProblem", "ServerStatus_PACExecuteProblem", "ServerStatus_ConnectionFailing",
        "ServerStatus_AuthFailing", "ServerStatus_WorkingWell", "ServerStatus_Restarting",
        "ServerStatus_ConnectingDirectly", "SettingsPage_ServiceStatusText_Running",
        "SettingsPage_ServiceStatusText_NotRunning", "SettingsPage_ServiceStartStopButton_Start",
        "SettingsPage_ServiceStartStopButton_Stop", "PAC_URL_invalid_tooltip", "PAC_file_problem_tooltip",
        "PAC_explanation_title", "PAC_explanation_message", "PAC_explanation_ok_button",
        "PAC_explanation_reveal_button", "LatestRequests_ResultType_Normal", "LatestRequests_ResultType_NetworkFail",
        "LatestRequests_ResultType_ConfigFail", "LatestRequests_ResultType_Bug", "LatestRequests_ProxyType_HTTP",
        "LatestRequests_ProxyType_None", "LatestRequests_AuthType_None", "LatestRequests_AuthType_Basic",
        "LatestRequests_AuthType_Digest", "LatestRequests_AuthType_NTLM", "LatestRequests_AuthType_Kerberos",
        "LatestRequests_AuthType_Unknown"};
    // Relies on the fallback checked further down: a key without a text returns itself, so a
    // result that differs from the key proves that a text exists.
    for (const char* key : keys) QVERIFY2(TWText::text(key) != QString(key), key);
    // The placeholders that the rules fill are in the texts.
    QVERIFY(TWText::text("ServerStatus_WorkingWell").contains("{actual_local_port}"));
    QVERIFY(TWText::text("LatestRequests_ResultType_Normal").contains("{httpCode}"));
    QVERIFY(TWText::text("LatestRequests_AuthType_NTLM").contains("{username}"));
    QCOMPARE(TWText::text("No_Such_Key"), QString("No_Such_Key"));
    // Plain substitution in order: a value is not searched for later placeholders' values.
    QCOMPARE(TWText::filled(QString("{a} and {b}"), {{"{a}", "<b>{b}</b>"}, {"{b}", "x"}}),
             QString("<b>x</b> and x"));
  }

  // Supplies the rows for commandLineDefaults. QFETCH looks columns up by name and needs the same
  // type, so a changed column must be changed in both functions.
  void commandLineDefaults_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<qint64>("screenshotMode");
    QTest::addColumn<QString>("username");
    QTest::addColumn<bool>("autostart");
    QTest::addColumn<QStringList>("files");
    QTest::newRow("none") << QStringList{} << qint64(0) << QString() << false << QStringList{};
    QTest::newRow("screenshot 2") << QStringList{"-TWTarnwickScreenshotMode", "2"} << qint64(2) << QString() << false
                                  << QStringList{};
    // The file name comes before the first key and is kept as a file, while each key takes the
    // word after it as its value.
    QTest::newRow("keys and a file") << QStringList{"settings.json", "-SetUsername", "alice", "-SetAutostart", "YES"}
                                     << qint64(0) << QString("alice") << true << QStringList{"settings.json"};
    QTest::newRow("autostart NO, later pair wins")
        << QStringList{"-SetAutostart", "YES", "-SetAutostart", "NO"} << qint64(0) << QString() << false
        << QStringList{};
    // Text that isn't a number reads as 0, the same result as when the key is absent.
    QTest::newRow("not a number") << QStringList{"-TWTarnwickScreenshotMode", "x"} << qint64(0) << QString() << false
                                  << QStringList{};
    // The word after a key is its value even with a leading dash, so "-bob" becomes the username
    // and doesn't start a new pair.
    QTest::newRow("a value that looks like a key") << QStringList{"-SetUsername", "-bob"} << qint64(0)
                                                    << QString("-bob") << false << QStringList{};
  }
  void commandLineDefaults() {
    QFETCH(QStringList, arguments);
    std::vector<std::string> words;
    // The words hold the arguments alone, without the program name that argv would have in front.
    for (const QString& a : arguments) words.push_back(a.toStdString());
    TWAppDefaults defaults;
    defaults.setArguments(words);
    QFETCH(qint64, screenshotMode);
    QFETCH(QString, username);
    QFETCH(bool, autostart);
    QFETCH(QStringList, files);
    QCOMPARE(defaults.integerForKey(kScreenshotModeKey), screenshotMode);
    // An absent string is compared as "", so this check doesn't tell a missing username from an
    // empty one.
    QCOMPARE(QString::fromStdString(defaults.stringForKey(kSetUsernameKey).value_or("")), username);
    QCOMPARE(defaults.boolForKey(kSetAutostartKey), autostart);
    QStringList gotFiles;
    for (const std::string& f : defaults.files()) gotFiles << QString::fromStdString(f);
    // Compares the whole list, so a key or value wrongly taken for a file fails the row as well.
    QCOMPARE(gotFiles, files);
  }
};

TW_APP_TEST_MAIN(ShellTest)
#include "shell_test.moc"
