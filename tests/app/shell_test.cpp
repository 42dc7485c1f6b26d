// The settings window's frame: the four tabs in order, panes built when
// first shown, the window taking each pane's size (animated on every switch
// but the first), no entry lost however the user leaves, quitting from any
// window, what a screen reader hears, the About window, the texts by key
// and the command line.
#include "tests/app/PaneWindow.h"  // first: see AppTest.h

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTextDocument>
#include <algorithm>
#include <filesystem>

#include "app/TWAboutViewController.h"
#include "app/TWAboutWindowController.h"
#include "app/TWBundleInfo.h"
#include "app/TWMainWindowController.h"
#include "app/TWPortField.h"
#include "app/TWPreferencesTabViewController.h"
#include "shared/Constants.h"

using namespace Tarnwick;
namespace fx = Tarnwick::Testing;
using Tarnwick::Testing::accessibleNameOf;
using Tarnwick::Testing::mnemonicOf;

namespace {

const QKeySequence kQuit(Qt::CTRL | Qt::Key_Q);

// No window of the application is shown: it quits (it quits on the last).
bool noWindowShown() {
  const QWidgetList windows = QApplication::topLevelWidgets();
  return std::none_of(windows.begin(), windows.end(), [](QWidget* w) { return w->isVisible(); });
}

// Makes `window` as small as 300x250 (it gets no smaller than it lets
// itself) and checks that no control of `view` is cut or squeezed.
void checkNothingCutAtTheSmallest(QWidget* window, QWidget* view) {
  QApplication::processEvents();  // the layouts settle
  window->resize(300, 250);
  QApplication::processEvents();
  const QRect room = view->rect();
  int checked = 0;
  for (QWidget* widget : view->findChildren<QWidget*>()) {
    if (!widget->isVisible() || widget->parentWidget() == nullptr || widget->objectName().startsWith("qt_")) continue;
    if (!qobject_cast<QLabel*>(widget) && !qobject_cast<QAbstractButton*>(widget) && !qobject_cast<QLineEdit*>(widget))
      continue;
    const QString id = widget->objectName() + " " + widget->metaObject()->className();
    const QRect inView(widget->mapTo(view, QPoint(0, 0)), widget->size());
    QVERIFY2(room.contains(inView), qPrintable(id));
    QVERIFY2(widget->width() >= widget->minimumSizeHint().width(), qPrintable(id));
    const int needed = widget->hasHeightForWidth() ? widget->heightForWidth(widget->width())
                                                   : widget->minimumSizeHint().height();
    QVERIFY2(widget->height() >= needed, qPrintable(id + QString(" %1 < %2").arg(widget->height()).arg(needed)));
    ++checked;
  }
  QVERIFY(checked >= 2);
}

// One row per tab, for the tests that look at every pane.
void everyTab() {
  QTest::addColumn<int>("tab");
  for (int tab = 0; tab < 4; ++tab) QTest::addRow("tab %d", tab) << tab;
}

// Shows the window on `tab`, its pane laid out and visible.
bool showOnTab(TWMainWindowController& controller, int tab) {
  TWPreferencesTabViewController* tabs = controller.tabViewController();
  controller.showWindow();
  if (!QTest::qWaitForWindowExposed(controller.window())) return false;
  tabs->selectTab(tab);
  return QTest::qWaitFor([&] { return !tabs->isAnimating() && tabs->pane(tab)->view()->isVisible(); });
}

}  // namespace

class ShellTest : public QObject {
  Q_OBJECT

 private slots:
  void init() { std::filesystem::remove(fx::appTestSession()->defaultsPath()); }
  void tabsInOrderGeneralFirstAndPanesBuiltWhenShown() {
    TWMainWindowController controller;
    TWPreferencesTabViewController* tabs = controller.tabViewController();
    QCOMPARE(tabs->count(), 4);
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

  // However small the user makes the window, each pane keeps the room its
  // layout needs: no control is cut or squeezed below what it needs, no
  // wrapped text shorter than its lines.
  void noPaneSmallerThanItsLayout_data() { everyTab(); }
  void noPaneSmallerThanItsLayout() {
    QFETCH(int, tab);
    TWMainWindowController controller;
    QVERIFY(showOnTab(controller, tab));
    QWidget* view = controller.tabViewController()->pane(tab)->view();
    checkNothingCutAtTheSmallest(controller.window(), view);
    if (tab == 0) {
      // A problem that the pane shows later, in several lines, has its room too.
      auto* problem = view->findChild<QLabel*>("credentialsProblemLabel");
      problem->setText(QString("The credentials could not be saved in the keyring: ").repeated(4));
      problem->show();
      checkNothingCutAtTheSmallest(controller.window(), view);
    }
  }
  // Each pane fits the screen it is on (at any scale: this runs at scale 2
  // too), and made as small as the window goes, it scrolls so that every
  // control can be brought into view, whole where it fits.
  void everyPaneFitsTheScreenAndScrolls_data() { everyTab(); }
  void everyPaneFitsTheScreenAndScrolls() {
    QFETCH(int, tab);
    TWMainWindowController controller;
    QVERIFY(showOnTab(controller, tab));
    TWPreferencesTabViewController* tabs = controller.tabViewController();
    QWidget* window = controller.window();
    const QSize screen = window->screen()->availableGeometry().size();
    QVERIFY2(window->width() <= screen.width() && window->height() <= screen.height(),
             qPrintable(QString("%1x%2 on %3x%4")
                            .arg(window->width())
                            .arg(window->height())
                            .arg(screen.width())
                            .arg(screen.height())));
    QVERIFY(window->minimumSizeHint().width() <= 400 && window->minimumSizeHint().height() <= 300);
    window->resize(window->minimumSizeHint());
    QApplication::processEvents();
    QWidget* view = tabs->pane(tab)->view();
    auto* scroller = qobject_cast<QScrollArea*>(view->parentWidget()->parentWidget());
    QVERIFY(scroller);
    int reached = 0;
    for (QWidget* widget : view->findChildren<QWidget*>()) {
      if (!widget->isVisibleTo(view) || !widget->focusPolicy() || widget->objectName().startsWith("qt_")) continue;
      scroller->ensureWidgetVisible(widget, 0, 0);
      QApplication::processEvents();
      const QRect room = scroller->viewport()->rect();
      const QRect shown(widget->mapTo(scroller->viewport(), QPoint(0, 0)), widget->size());
      // A field is scrolled to its cursor, a control larger than the room to a part of it.
      const bool whole = shown.width() <= room.width() && shown.height() <= room.height() &&
                         !qobject_cast<QLineEdit*>(widget);
      QVERIFY2(whole ? room.contains(shown) : room.intersects(shown), qPrintable(widget->objectName()));
      ++reached;
    }
    QVERIFY(reached >= 1);
  }

  // An entry that the pane cannot take ("80a" in a port field) is never lost
  // on the way out: not by a tab switch (undone), nor by Quit while the
  // focus is elsewhere, nor by Quit from the About window. Each time the
  // field shows the problem with the focus, in front; once mended, Quit
  // saves it and closes every window.
  void noEntryLostOnTheWayOut_data() {
    QTest::addColumn<QString>("leaving");
    QTest::newRow("another tab, then Ctrl+Q") << "tab";
    QTest::newRow("another field, then Ctrl+Q at once") << "field";
    QTest::newRow("Ctrl+Q in the About window") << "about";
  }
  void noEntryLostOnTheWayOut() {
    QFETCH(QString, leaving);
    fx::appTestSession()->writeDefaults("{\"LocalPort\": 8123}");
    fx::GeneralPaneWindow window;
    window.type("localPortField", "80a");
    auto* port = window.find<TWPortField>("localPortField");
    TWPreferencesTabViewController* tabs = window.controller().tabViewController();
    QWidget* keys = window.window();
    if (leaving == "tab") {
      QTabBar* bar = tabs->tabView()->tabBar();
      QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->tabRect(fx::AdvancedAuthTab).center());
      QCOMPARE(tabs->tabView()->currentIndex(), 0);  // the switch undone
      QVERIFY(port->isVisible());
      QVERIFY(port->hasFocus());
    } else if (leaving == "field") {
      QTest::mouseClick(window.find<QLineEdit>("remoteHostField"), Qt::LeftButton);  // the focus moves on
    } else {
      window.controller().showAboutWindow();
      keys = window.controller().aboutWindowController()->window();
      QVERIFY(QTest::qWaitForWindowActive(keys));
    }
    QTest::keySequence(keys, kQuit);
    QVERIFY(window.window()->isVisible());
    QVERIFY(QTest::qWaitForWindowActive(window.window()));
    QMessageBox* alert = nullptr;  // it says why
    QTRY_VERIFY((alert = window.window()->findChild<QMessageBox*>("closeRefusedMessage")));
    QTest::keyClick(alert, Qt::Key_Return);
    QTRY_VERIFY(port->hasFocus());
    QCOMPARE(port->text(), QString("80a"));
    QCOMPARE(port->toolTip(), TWText::text("SettingsPage_Port_invalid_tooltip"));
    QCOMPARE(fx::storedDefault(kLocalPortKey), std::optional<DefaultsValue>(int64_t(8123)));

    window.type("localPortField", "8124");
    QTest::keySequence(window.window(), kQuit);
    QVERIFY(noWindowShown());
    QCOMPARE(fx::storedDefault(kLocalPortKey), std::optional<DefaultsValue>(int64_t(8124)));
  }

  // Escape and Ctrl+W close the About window; Ctrl+Q there, or closing the
  // settings window, closes both, so that the application quits.
  void aboutWindowKeysAndQuit() {
    TWMainWindowController controller;
    controller.showWindow();
    QVERIFY(QTest::qWaitForWindowActive(controller.window()));
    auto showAbout = [&] {
      controller.showAboutWindow();
      QWidget* about = controller.aboutWindowController()->window();
      return QTest::qWaitForWindowActive(about) ? about : nullptr;
    };
    for (const QKeySequence& key : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
      QWidget* about = showAbout();
      QVERIFY(about);
      QTest::keySequence(about, key);
      QVERIFY2(!about->isVisible(), qPrintable(key.toString()));
      QVERIFY(controller.window()->isVisible());
    }
    QTest::keySequence(showAbout(), kQuit);
    QVERIFY(noWindowShown());

    controller.showWindow();
    QVERIFY(showAbout());
    QVERIFY(controller.window()->close());
    QVERIFY(noWindowShown());
  }

  // What a screen reader hears, on every pane and in the About window: a
  // label, button or check box by the text it shows, a field by its label
  // (whose mnemonic focuses it), an icon by what it stands for; every
  // control has an object name (tests, scripts), and no mnemonic comes
  // twice among a pane, the tabs and the menus.
  void everyControlReadsAsItShows_data() {
    QTest::addColumn<int>("tab");  // -1: the About window
    QTest::newRow("general") << 0;
    QTest::newRow("authentication") << 1;
    QTest::newRow("exceptions") << 2;
    QTest::newRow("logging") << 3;
    QTest::newRow("about") << -1;
  }
  void everyControlReadsAsItShows() {
    QFETCH(int, tab);
    TWMainWindowController controller;
    controller.showWindow();
    QVERIFY(QTest::qWaitForWindowActive(controller.window()));
    QWidget* view = nullptr;
    QMap<QChar, QString> mnemonics;  // the mnemonic, and whose it is
    auto mnemonic = [&](const QString& text, const QString& owner) {
      const QChar key = mnemonicOf(text);
      QVERIFY2(!key.isNull(), qPrintable(owner + ": no mnemonic in \"" + text + "\""));
      QVERIFY2(!mnemonics.contains(key), qPrintable(owner + " and " + mnemonics.value(key) + ": both " + key));
      mnemonics.insert(key, owner);
    };
    if (tab >= 0) {
      TWPreferencesTabViewController* tabs = controller.tabViewController();
      tabs->selectTab(tab);
      QTRY_VERIFY(!tabs->isAnimating());
      view = tabs->pane(tab)->view();
      for (QAction* menu : controller.window()->menuBar()->actions()) mnemonic(menu->text(), "menu " + menu->text());
      for (int i = 0; i < tabs->count(); ++i) {
        const QString title = tabs->tabView()->tabText(i);
        mnemonic(title, "tab " + title);
        QCOMPARE(accessibleNameOf(tabs->tabView()->widget(i)), TWText::withoutMnemonic(title));
      }
    } else {
      controller.showAboutWindow();
      view = controller.aboutWindowController()->window();
    }
    QVERIFY(accessibleNameOf(view).size() > 0);

    int fields = 0, texts = 0;
    const QList<QLabel*> labels = view->findChildren<QLabel*>();
    for (QWidget* widget : view->findChildren<QWidget*>()) {
      const QString name = accessibleNameOf(widget);
      const QString id = widget->objectName().isEmpty() ? QString(widget->metaObject()->className())
                                                        : widget->objectName();
      if (auto* label = qobject_cast<QLabel*>(widget)) {
        if (label->text().isEmpty()) {
          if (!label->pixmap().isNull()) QVERIFY2(!name.isEmpty(), qPrintable(id));  // an icon
          continue;  // nothing shown yet (a problem to come)
        } else if (label->textFormat() == Qt::RichText) {
          QTextDocument shown;
          shown.setHtml(label->text());
          QCOMPARE(name, shown.toPlainText());
        } else if (label->buddy()) {
          QCOMPARE(name, TWText::withoutMnemonic(label->text()));
          mnemonic(label->text(), "label " + label->text());
        } else {
          QCOMPARE(name, label->text());
        }
        ++texts;
      } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        QVERIFY2(!widget->objectName().isEmpty(), qPrintable(id));
        if (button->text().isEmpty()) {
          QVERIFY2(!name.isEmpty(), qPrintable(id));  // an icon
        } else {
          QCOMPARE(name, TWText::withoutMnemonic(button->text()));
          mnemonic(button->text(), id);
        }
        ++texts;
      } else if (qobject_cast<QLineEdit*>(widget) || qobject_cast<QPlainTextEdit*>(widget) ||
                 (qobject_cast<QAbstractItemView*>(widget) && !qobject_cast<QHeaderView*>(widget))) {
        QVERIFY2(!widget->objectName().isEmpty(), qPrintable(id));
        const auto buddy = std::find_if(labels.begin(), labels.end(), [&](QLabel* l) { return l->buddy() == widget; });
        QVERIFY2(buddy != labels.end(), qPrintable(id + ": no label"));
        QCOMPARE(name, TWText::withoutMnemonic((*buddy)->text()));
        // The label's mnemonic takes the user to the field (the credentials'
        // fields once the keyring has answered).
        QTRY_VERIFY2_WITH_TIMEOUT(widget->isEnabled(), qPrintable(id), 20000);
        QTest::keyClick(view->window(), mnemonicOf((*buddy)->text()).toLatin1(), Qt::AltModifier);
        QVERIFY2(widget->hasFocus(), qPrintable(id));
        ++fields;
      }
    }
    QVERIFY(texts >= 2);
    QVERIFY(tab < 0 || fields >= 1);
  }

  void aboutWindowShowsNameVersionAndCopyright() {
    TWAboutWindowController about;
    TWAboutViewController* pane = about.viewController();
    QCOMPARE(pane->versionString(), QString("1.0.0 (1)"));
    QCOMPARE(pane->appName(), QCoreApplication::applicationFilePath().section('/', -1));
    QVERIFY(pane->copyrightText().startsWith("Copyright"));
    auto* version = about.window()->findChild<QLabel*>("versionLabel");
    QVERIFY(version && version->text().contains("1.0.0 (1)"));
    QCOMPARE(version->textFormat(), Qt::PlainText);
    // The program's own icon, the one its desktop entry names, not Qt's.
    auto* icon = about.window()->findChild<QLabel*>("iconLabel");
    QVERIFY(icon && !icon->pixmap().isNull());
    QCOMPARE(icon->pixmap().toImage().pixelColor(32, 32),
             TWBundleInfo::icon().pixmap(64, 64).toImage().pixelColor(32, 32));
    QVERIFY(TWBundleInfo::icon().availableSizes().contains(QSize(256, 256)));
    QCOMPARE(TWAboutViewController::supportPageUrl().toString(), QString("https://tarnwick.example/support"));
    // The acknowledgements page ships beside the program and names the libraries.
    const QUrl page = TWAboutViewController::acknowledgementsPageUrl();
    QVERIFY(page.isLocalFile());
    QFile file(page.toLocalFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray html = file.readAll();
    for (const char* library : {"Qt 6", "POCO", "Protocol Buffers", "OpenSSL", "libsecret", "Duktape", "libplist"})
      QVERIFY2(html.contains(library), library);
  }

  // Every key the panes use has an English text; a key without one shows itself.
  void textsByKey() {
    // clang-format off
    const char* keys[] = {
        "ServerStatus_Unknown", "ServerStatus_Stopped", "ServerStatus_BindFailed", "ServerStatus_NoRequests",
        "ServerStatus_PACDownloadProblem", "ServerStatus_PACExecuteProblem", "ServerStatus_ConnectionFailing",
        "ServerStatus_AuthFailing", "ServerStatus_WorkingWell", "ServerStatus_WorkingWellWithoutAuth",
        "ServerStatus_Restarting", "ServerStatus_ConnectingDirectly", "SettingsPage_ServiceStatusText_Running",
        "SettingsPage_ServiceStatusText_NotRunning", "SettingsPage_ServiceStartStopButton_Start",
        "SettingsPage_ServiceStartStopButton_Stop", "PAC_URL_invalid_tooltip", "PAC_file_problem_tooltip",
        "PAC_explanation_title", "PAC_explanation_message", "PAC_explanation_ok_button",
        "PAC_explanation_reveal_button", "LatestRequests_ResultType_Normal", "LatestRequests_ResultType_NetworkFail",
        "LatestRequests_ResultType_ConfigFail", "LatestRequests_ResultType_Bug", "LatestRequests_ProxyType_HTTP",
        "LatestRequests_ProxyType_None", "LatestRequests_AuthType_None", "LatestRequests_AuthType_Basic",
        "LatestRequests_AuthType_Digest", "LatestRequests_AuthType_NTLM", "LatestRequests_AuthType_Kerberos",
        "LatestRequests_AuthType_Unknown"};
    // clang-format on
    for (const char* key : keys) QVERIFY2(TWText::text(key) != QString(key), key);
    // The placeholders that the rules fill are in the texts.
    QVERIFY(TWText::text("ServerStatus_WorkingWell").contains("{actual_local_port}"));
    QVERIFY(TWText::text("LatestRequests_ResultType_Normal").contains("{httpCode}"));
    QVERIFY(TWText::text("LatestRequests_AuthType_NTLM").contains("{username}"));
    QCOMPARE(TWText::text("No_Such_Key"), QString("No_Such_Key"));
    // Plain substitution in order: a value is not searched for later placeholders' values.
    QCOMPARE(TWText::filled(QString("{a} and {b}"), {{"{a}", "<b>{b}</b>"}, {"{b}", "x"}}), QString("<b>x</b> and x"));
  }

  // Supplies the rows for commandLineDefaults. QFETCH looks columns up by name and needs the same
  // type, so a changed column must be changed in both functions.
  void commandLineDefaults_data() {
    // clang-format off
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
    // clang-format on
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
