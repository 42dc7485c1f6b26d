// The advanced authentication and exceptions panes (and the logging pane's
// switch): every key through the real defaults file, the ticket viewers,
// the store link, the screenshot mode, and Basic switched off reaching the
// real service.
#include "tests/app/PaneWindow.h"  // first: see AppTest.h

#include <QAbstractItemView>
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>

#include "app/TWAdvancedAuthViewController.h"
#include "app/TWDesktopApplications.h"
#include "app/TWExceptionsViewController.h"
#include "app/TWWorkspace.h"
#include "shared/Constants.h"
#include "tests/fixtures/Curl.h"
#include "tests/fixtures/ServiceBehindParent.h"

using namespace Tarnwick;
using namespace Tarnwick::Testing;
using namespace std::chrono_literals;

namespace {

ServiceSession& session() { return *appTestSession(); }

// What the real defaults file holds under `key`: "absent", "bool:YES",
// "bool:NO", "int:N" or "text:..." (as a person would read it).
QString stored(const char* key) {
  const auto value = DefaultsSuite(session().defaultsPath()).storedObjectForKey(key);
  if (!value) return "absent";
  if (auto* b = std::get_if<bool>(&*value)) return *b ? "bool:YES" : "bool:NO";
  if (auto* i = std::get_if<int64_t>(&*value)) return "int:" + QString::number(*i);
  if (auto* s = std::get_if<std::string>(&*value)) return "text:" + QString::fromStdString(*s);
  return "other";
}

// Replaces the whole text of `field` by `text` with the keyboard and ends
// the edit with Tab.
template <class Field>
void typeInto(Field* field, const QString& text) {
  field->setFocus(Qt::MouseFocusReason);
  QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(field, Qt::Key_Delete);
  const QStringList lines = text.split('\n');
  for (qsizetype i = 0; i < lines.size(); ++i) {
    if (i > 0) QTest::keyClick(field, Qt::Key_Return);
    QTest::keyClicks(field, lines[i]);
  }
  QTest::keyClick(field, Qt::Key_Tab);
}

void writeDesktopEntry(const QString& dataDir, const QString& desktopId, const QString& exec) {
  std::filesystem::create_directories((dataDir + "/applications").toStdString());
  std::ofstream((dataDir + "/applications/" + desktopId).toStdString())
      << "[Desktop Entry]\nType=Application\nName=" << desktopId.toStdString() << "\nExec=" << exec.toStdString()
      << "\n";
}

// Clicks a switch on its box, as a person does (the widget may be wider
// than its box and title).
void clickSwitch(QCheckBox* box) {
  QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, QPoint(8, box->height() / 2));
}

}  // namespace

class PanesTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }
  void init() { setAppArguments({}); }
  void cleanup() {
    TWDesktopApplications::setRecorder(nullptr);
    TWWorkspace::setRecorder(nullptr);
  }

  // Each key: what the pane shows for what is stored, and what it stores
  // after an edit; the other keys of the file stay.
  void everyKeyRoundTrip_data() {
    // clang-format off
    QTest::addColumn<int>("tab");
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("before");  // JSON value, empty: absent
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("typed");  // "<click>" for a switch
    QTest::addColumn<QString>("after");
    const int adv = AdvancedAuthTab;
    QTest::newRow("Basic registered YES, switched off")
        << adv << "allowBasicAuthCheckBox" << kAllowBasicMethodKey << "" << "YES" << "<click>" << "bool:NO";
    QTest::newRow("Basic NO, switched on")
        << adv << "allowBasicAuthCheckBox" << kAllowBasicMethodKey << "false" << "NO" << "<click>" << "bool:YES";
    QTest::newRow("principal typed") << adv << "kerberosPrincipalField" << kKerberosPrincipalKey << "" << ""
                                     << "ada@BRACKWILLOW.EXAMPLE" << "text:ada@BRACKWILLOW.EXAMPLE";
    QTest::newRow("principal cleared: key removed")
        << adv << "kerberosPrincipalField" << kKerberosPrincipalKey << "\"old@X\"" << "old@X" << "" << "absent";
    QTest::newRow("host replaced") << adv << "kerberosHostField" << kKerberosHostKey << "\"a.example\""
                                   << "a.example" << "proxy.brackwillow.example" << "text:proxy.brackwillow.example";
    QTest::newRow("host that is no text shows nothing")
        << adv << "kerberosHostField" << kKerberosHostKey << "5" << "" << "h.example" << "text:h.example";
    QTest::newRow("service empty text, cleared: key removed")
        << adv << "kerberosServiceField" << kKerberosServiceKey << "\"\"" << "" << "" << "absent";
    QTest::newRow("service typed") << adv << "kerberosServiceField" << kKerberosServiceKey << "" << "" << "HTTP"
                                   << "text:HTTP";
    QTest::newRow("domain replaced") << adv << "ntlmDomainField" << kNTLMDomainKey << "\"OLD\"" << "OLD" << "CORP"
                                     << "text:CORP";
    QTest::newRow("workstation kept as typed, blanks too")
        << adv << "ntlmWorkstationField" << kNTLMWorkstationKey << "" << "" << " WS 7 " << "text: WS 7 ";
    QTest::newRow("workstation cleared")
        << adv << "ntlmWorkstationField" << kNTLMWorkstationKey << "\"WS\"" << "WS" << "" << "absent";
    QTest::newRow("patterns with commas, semicolons and line breaks, as typed")
        << int(ExceptionsTab) << "bypassPatternsField" << kBypassPatternsKey << "" << ""
        << "a.example, *.b.example;10.0.0.0/8\n\nc.example  " << "text:a.example, *.b.example;10.0.0.0/8\n\nc.example  ";
    QTest::newRow("patterns shown with their line breaks, cleared")
        << int(ExceptionsTab) << "bypassPatternsField" << kBypassPatternsKey << "\"x.example,\\ny.example\""
        << "x.example,\ny.example" << "" << "absent";
    QTest::newRow("error log registered YES, switched off")
        << int(LoggingTab) << "keepErrorLogCheckBox" << kKeepErrorLogKey << "" << "YES" << "<click>" << "bool:NO";
    // clang-format on
  }
  void everyKeyRoundTrip() {
    QFETCH(int, tab);
    QFETCH(QString, control);
    QFETCH(QString, key);
    QFETCH(QString, before);
    QFETCH(QString, shown);
    QFETCH(QString, typed);
    QFETCH(QString, after);
    std::string json = "{\"LocalPort\": 18079";
    if (!before.isEmpty()) json += ", \"" + key.toStdString() + "\": " + before.toStdString();
    session().writeDefaults(json + "}");

    PaneWindow window(tab);
    QVERIFY(window.shown());
    const QByteArray name = control.toUtf8();
    QWidget* widget = window.control<QWidget>(name.constData());
    QVERIFY2(widget, name.constData());
    QVERIFY(!accessibleNameOf(widget).isEmpty());
    NotificationCounter reloads(kReloadSettingsNotification);
    if (auto* box = qobject_cast<QCheckBox*>(widget)) {
      QCOMPARE(box->isChecked() ? QString("YES") : QString("NO"), shown);
      clickSwitch(box);
    } else if (auto* line = qobject_cast<QLineEdit*>(widget)) {
      QCOMPARE(line->text(), shown);
      typeInto(line, typed);
    } else if (auto* text = qobject_cast<QPlainTextEdit*>(widget)) {
      QCOMPARE(text->toPlainText(), shown);
      typeInto(text, typed);
    } else {
      QFAIL("unknown control");
    }
    QTRY_VERIFY_WITH_TIMEOUT(reloads.count() >= 1, 10000);
    QCOMPARE(stored(name == "allowBasicAuthCheckBox" ? kAllowBasicMethodKey : key.toUtf8().constData()), after);
    QCOMPARE(stored(kLocalPortKey), QString("int:18079"));
  }

  // A switch clicked without a change of value still saves and tells the service.
  void savingTheSameValuePostsReload() {
    session().writeDefaults("{\"AllowBasicMethod\": true}");
    PaneWindow window(AdvancedAuthTab);
    QVERIFY(window.shown());
    NotificationCounter reloads(kReloadSettingsNotification);
    auto* box = window.control<QCheckBox>("allowBasicAuthCheckBox");
    clickSwitch(box);
    clickSwitch(box);
    QTRY_COMPARE_WITH_TIMEOUT(reloads.count(), size_t(2), 10000);
    QCOMPARE(stored(kAllowBasicMethodKey), QString("bool:YES"));
    // All six keys are written in each save: the texts absent stay absent.
    QCOMPARE(stored(kKerberosPrincipalKey), QString("absent"));
  }

  // Which viewer the button opens: Kestrelbay when it is installed, the
  // desktop's ticket dialog when it is not or Alt is held, and a message when
  // the chosen one is missing.
  void ticketViewerChoice_data() {
    QTest::addColumn<bool>("kestrelbay");
    QTest::addColumn<bool>("ticketDialog");
    QTest::addColumn<bool>("alt");
    QTest::addColumn<QString>("launched");  // empty: the message instead
    const QString k = TWAdvancedAuthViewController::kKestrelbayDesktopId;
    const QString d = TWAdvancedAuthViewController::kTicketViewerDesktopId;
    QTest::newRow("Kestrelbay") << true << true << false << k;
    QTest::newRow("Kestrelbay, Alt held") << true << true << true << d;
    QTest::newRow("no Kestrelbay") << false << true << false << d;
    QTest::newRow("no Kestrelbay, Alt held") << false << true << true << d;
    QTest::newRow("only Kestrelbay") << true << false << false << k;
    QTest::newRow("only Kestrelbay, Alt held") << true << false << true << QString();
    QTest::newRow("neither") << false << false << false << QString();
  }
  void ticketViewerChoice() {
    QFETCH(bool, kestrelbay);
    QFETCH(bool, ticketDialog);
    QFETCH(bool, alt);
    QFETCH(QString, launched);
    QTemporaryDir data;
    if (kestrelbay) writeDesktopEntry(data.path(), TWAdvancedAuthViewController::kKestrelbayDesktopId, "/bin/true");
    if (ticketDialog) writeDesktopEntry(data.path(), TWAdvancedAuthViewController::kTicketViewerDesktopId, "/bin/true");
    qputenv("XDG_DATA_DIRS", data.path().toUtf8());
    QStringList recorded;
    TWDesktopApplications::setRecorder([&](const QString& id) { recorded << id; });

    PaneWindow window(AdvancedAuthTab);
    QVERIFY(window.shown());
    auto* pane = window.pane<TWAdvancedAuthViewController>(AdvancedAuthTab);
    QCOMPARE(pane->kestrelbayInstalled(), kestrelbay);
    QCOMPARE(window.control<QPushButton>("kestrelbayStoreLink")->isVisible(), !kestrelbay);
    QTest::mouseClick(window.control<QPushButton>("viewTicketsButton"), Qt::LeftButton,
                      alt ? Qt::AltModifier : Qt::NoModifier);
    auto* message = window.window()->findChild<QMessageBox*>("noTicketViewerMessage");
    if (launched.isEmpty()) {
      QVERIFY(recorded.isEmpty());
      QVERIFY(message);
      QTRY_VERIFY(message->isVisible());
      QVERIFY(message->text().contains("No Kerberos ticket viewer is installed"));
      message->close();
    } else {
      QCOMPARE(recorded, QStringList{launched});
      QVERIFY(!message);
    }
    qunsetenv("XDG_DATA_DIRS");
  }

  // Installed or removed while the window was in the background: seen when
  // it becomes the active window again. The link opens the store page.
  void kestrelbayDetectedWhenWindowBecomesMainAndStoreLink() {
    QTemporaryDir data;
    qputenv("XDG_DATA_DIRS", data.path().toUtf8());
    QStringList opened;
    TWWorkspace::setRecorder([&](const QString& action, const QString& target) { opened << action + " " + target; });
    PaneWindow window(AdvancedAuthTab);
    QVERIFY(window.shown());
    auto* pane = window.pane<TWAdvancedAuthViewController>(AdvancedAuthTab);
    auto* link = window.control<QPushButton>("kestrelbayStoreLink");
    QVERIFY(!pane->kestrelbayInstalled());
    QVERIFY(link->isVisible());
    // One Tab stop, pressed from the keyboard as a screen reader's press action would.
    QCOMPARE(link->focusPolicy(), Qt::StrongFocus);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(link);
    QVERIFY(accessible->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    link->setFocus(Qt::TabFocusReason);
    QTest::keyClick(link, Qt::Key_Space);
    QCOMPARE(opened, QStringList{"open https://kestrelbay.tarnwick.example/"});

    writeDesktopEntry(data.path(), TWAdvancedAuthViewController::kKestrelbayDesktopId, "/bin/true");
    QVERIFY(!pane->kestrelbayInstalled());  // not looked up while nothing happens
    QVERIFY(window.activateAgain());
    QTRY_VERIFY(pane->kestrelbayInstalled());
    QVERIFY(!link->isVisible());

    // An entry that hides itself counts as removed.
    std::ofstream(data.filePath("applications/" + TWAdvancedAuthViewController::kKestrelbayDesktopId).toStdString(),
                  std::ios::app)
        << "Hidden=true\n";
    QVERIFY(window.activateAgain());
    QTRY_VERIFY(!pane->kestrelbayInstalled());
    QVERIFY(link->isVisible());
    qunsetenv("XDG_DATA_DIRS");
  }

  // A real launch runs the entry's Exec line as words, never through a
  // shell: the ";" is part of a file name, not a second command.
  void launchRunsTheExecLineWithoutAShell() {
    QTemporaryDir data, out;
    writeDesktopEntry(data.path(), TWAdvancedAuthViewController::kKestrelbayDesktopId,
                      "/usr/bin/touch " + out.filePath("a;touch") + " " + out.filePath("b"));
    qputenv("XDG_DATA_DIRS", data.path().toUtf8());
    PaneWindow window(AdvancedAuthTab);
    QVERIFY(window.shown());
    QTest::mouseClick(window.control<QPushButton>("viewTicketsButton"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(out.filePath("b")), 10000);
    QVERIFY(QFileInfo::exists(out.filePath("a;touch")));
    QVERIFY(!QFileInfo::exists(out.filePath("a")));
    qunsetenv("XDG_DATA_DIRS");
  }

  // Screen readers and tests find every control of the three panes by its
  // names: buttons, fields, the several-line fields and the list.
  void everyControlIsNamed() {
    PaneWindow window(AdvancedAuthTab);
    QVERIFY(window.shown());
    window.select(ExceptionsTab);
    window.select(LoggingTab);
    int checked = 0;
    for (const char* paneName : {"advancedAuthPane", "exceptionsPane", "loggingPane"}) {
      QWidget* pane = window.control<QWidget>(paneName);
      QVERIFY2(pane && !pane->accessibleName().isEmpty(), paneName);
      for (QWidget* widget : pane->findChildren<QWidget*>()) {
        const bool control = qobject_cast<QAbstractButton*>(widget) || qobject_cast<QLineEdit*>(widget) ||
                             qobject_cast<QPlainTextEdit*>(widget) ||
                             (qobject_cast<QAbstractItemView*>(widget) && !qobject_cast<QHeaderView*>(widget));
        if (!control) continue;
        QVERIFY2(!widget->objectName().isEmpty(), widget->metaObject()->className());
        QVERIFY2(!accessibleNameOf(widget).isEmpty(), qPrintable(widget->objectName()));
        ++checked;
      }
    }
    QVERIFY(checked >= 12);
  }

  // Sample values, and nothing read, written or posted, whatever is edited.
  void screenshotModeIsInert() {
    session().writeDefaults("{\"AllowBasicMethod\": false, \"BypassPatterns\": \"stored.example\"}");
    const std::string file = readFile(session().defaultsPath());
    setAppArguments({"-TWTarnwickScreenshotMode", "1"});
    NotificationCounter reloads(kReloadSettingsNotification);
    NotificationCounter pings(kKeepPostingLatestRequestsNotification);
    {
      PaneWindow window(AdvancedAuthTab);
      QVERIFY(window.shown());
      auto* pane = window.pane<TWAdvancedAuthViewController>(AdvancedAuthTab);
      QVERIFY(pane->allowBasicAuth());
      QVERIFY(pane->kestrelbayInstalled());
      QVERIFY(window.control<QCheckBox>("allowBasicAuthCheckBox")->isChecked());
      QVERIFY(!window.control<QPushButton>("kestrelbayStoreLink")->isVisible());
      QCOMPARE(window.control<QLineEdit>("kerberosPrincipalField")->text(), QString());
      clickSwitch(window.control<QCheckBox>("allowBasicAuthCheckBox"));
      typeInto(window.control<QLineEdit>("ntlmDomainField"), "CORP");

      window.select(ExceptionsTab);
      auto* patterns = window.control<QPlainTextEdit>("bypassPatternsField");
      QCOMPARE(patterns->toPlainText(), QString("brackwillow.example, *.brackwillow.example, 10.233.0.0/16"));
      typeInto(patterns, "edited.example");

      window.select(LoggingTab);
      QVERIFY(window.control<QCheckBox>("keepErrorLogCheckBox")->isChecked());
      clickSwitch(window.control<QCheckBox>("keepErrorLogCheckBox"));
      QVERIFY(window.window()->close());
    }
    QVERIFY(everythingPostedHasArrived());
    QCOMPARE(reloads.count(), size_t(0));
    QCOMPARE(pings.count(), size_t(0));
    QCOMPARE(readFile(session().defaultsPath()), file);
  }

  // Basic switched off in the pane: after its reload the real service no
  // longer answers a parent that offers only Basic.
  void basicSwitchedOffReachesTheService() {
    ServiceBehindParent service(session(), AuthenticatingSquid::BasicMd5);
    QVERIFY2(service.started(), service.service().standardError().c_str());
    const uint16_t port = service.port();
    const std::string url = service.throughParent("/basic");
    QCOMPARE(curlStatus(port, url), 200);

    PaneWindow window(AdvancedAuthTab);
    QVERIFY(window.shown());
    clickSwitch(window.control<QCheckBox>("allowBasicAuthCheckBox"));
    QCOMPARE(stored(kAllowBasicMethodKey), QString("bool:NO"));
    // The service reloads a little after the notification: until then Basic still works.
    int last = 0;
    QVERIFY2(eventually([&] { return (last = curlStatus(port, url)) == 503; }, 30s),
             (std::to_string(last) + session().errorLog()).c_str());
    const size_t served = service.origin().requestCount();
    QCOMPARE(curlStatus(port, url), 503);
    QCOMPARE(service.origin().requestCount(), served);
    QVERIFY(session().errorLog().find("Failed to authorize at parent proxy.") != std::string::npos);
  }
};

TW_APP_TEST_MAIN(PanesTest)
#include "panes_test.moc"
