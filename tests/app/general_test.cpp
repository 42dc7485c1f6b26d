// The general pane against the real defaults file, the real keyring of the
// test session and, end to end, the real TarnwickService: PAC URL rules,
// port fields, saving on show and on activation, credentials, drops, the
// screenshot mode.
#include "tests/app/PaneWindow.h"  // first: see AppTest.h

#include <QCheckBox>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QToolButton>
#include <filesystem>
#include <fstream>

#include "app/TWGeneralSettingsViewController.h"
#include "app/TWKeychainSecrets.h"
#include "app/TWMainWindowController.h"
#include "app/TWPacURL.h"
#include "app/TWPortField.h"
#include "app/TWPreferencesTabViewController.h"
#include "app/TWSettingsModel.h"
#include "app/TWWorkspace.h"
#include "platform/DefaultsSuite.h"
#include "platform/Keychain.h"
#include "shared/Constants.h"
#include "tests/fixtures/AuthenticatingSquid.h"
#include "tests/fixtures/EngineFixture.h"
#include "tests/fixtures/NotificationCounter.h"
#include "tests/fixtures/OriginServer.h"
#include "tests/fixtures/SquidHosts.h"

using namespace Tarnwick;
namespace fx = Tarnwick::Testing;

namespace {

// Hands out the object behind appTestSession() by reference, so it may be called only while that
// session exists. Every test in this program shares that one session with its defaults file and
// keyring.
fx::ServiceSession& session() { return *fx::appTestSession(); }

// Goes by what the keyring lists at the moment, not by the names the tests use, so an account left
// by a test that failed half-way is removed too.
void clearKeyring() {
  for (const std::string& account : fx::keyringAccounts()) Keychain::remove(kKeychainServiceName, account);
}

// Everything Qt and the pane print, to look for secrets in it.
QStringList& messages() {
  // A local static exists from the first call on and is returned by reference, so the message
  // handler appends to the same list that the last test clears and searches.
  static QStringList all;
  return all;
}
// An installed handler takes the place of the previous one, so the text has to be printed here as
// well or it would no longer show in the test output.
void keepMessage(QtMsgType, const QMessageLogContext&, const QString& text) {
  messages() << text;
  fprintf(stderr, "%s\n", qPrintable(text));
}

}  // namespace

// Each test drives the pane as a user does, through widgets found by object name, and then checks
// the defaults file, the keyring and the posted notifications directly. A value that only the
// window shows therefore doesn't pass as saved. The file and the keyring outlive a single test,
// which is why init() has to reset them.
class GeneralPaneTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { qInstallMessageHandler(keepMessage); }

  // Qt Test calls this before each test function and again before each data row, so every row
  // starts with normal arguments, no defaults file and an empty keyring.
  void init() {
    fx::setAppArguments({});
    std::filesystem::remove(session().defaultsPath());
    clearKeyring();
    // The recorder set by the PAC sheet test captures a local list by reference. It must be gone
    // before another test runs, since that list no longer exists then.
    TWWorkspace::setRecorder(nullptr);
  }

  void pacURLNormalisation_data() {
    // clang-format off
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("stored");
    QTest::newRow("blanks around") << "  http://wpad.example/wpad.dat \n" << "http://wpad.example/wpad.dat";
    QTest::newRow("host and path without scheme") << "wpad.example/proxy.pac" << "http://wpad.example/proxy.pac";
    QTest::newRow("host:port/path counts as a scheme") << "wpad.example:8080/proxy.pac"
                                                       << "wpad.example:8080/proxy.pac";
    QTest::newRow("all blank") << " \t " << "";
    QTest::newRow("file URL") << "file:///etc/proxy.pac" << "file:///etc/proxy.pac";
    // The blank in the host keeps this from being a URL with or without a prefix, so it comes back
    // as typed. pacURLState() then has the same text as its "no URL" row and calls it Invalid.
    QTest::newRow("no URL even with http") << "http://exa mple/x" << "http://exa mple/x";
    // clang-format on
  }
  void pacURLNormalisation() {
    QFETCH(QString, typed);
    QFETCH(QString, stored);
    QCOMPARE(normalisedPACURLString(typed), stored);
  }

  void pacURLState_data() {
    QTest::addColumn<bool>("on");
    QTest::addColumn<QString>("url");  // CONTAINER stands for the group container's path
    QTest::addColumn<int>("state");
    // The states travel as int, a type that QTest can keep in a column and print when a comparison
    // fails.
    const int normal = int(TWPacURLState::Normal), invalid = int(TWPacURLState::Invalid),
              file = int(TWPacURLState::FileProblem);
    struct Case {
      const char* name;
      const char* url;
      int whenOn;
    };
    const Case cases[] = {
        {"http URL", "http://wpad.example/wpad.dat", normal},
        {"file inside the container", "file://CONTAINER/pac/proxy.pac", normal},
        {"file outside", "file:///etc/proxy.pac", file},
        {"file://localhost form", "file://localhostCONTAINER/proxy.pac", file},
        {"dot-dot leaving the container", "file://CONTAINER/../outside.pac", file},
        {"link inside pointing outside", "file://CONTAINER/link/proxy.pac", file},
        {"no URL", "http://exa mple/x", invalid},
        {"empty", "", normal},
    };
    // Each case gives two rows, 16 in all. With PAC switched off the expected state is Normal
    // whatever the URL, since an address that isn't used is no problem.
    for (const Case& c : cases) {
      QTest::addRow("on, %s", c.name) << true << c.url << c.whenOn;
      QTest::addRow("off, %s", c.name) << false << c.url << normal;
    }
  }
  void pacURLState() {
    QFETCH(bool, on);
    QFETCH(QString, url);
    QFETCH(int, state);
    const std::string container = session().containerPath();
    std::filesystem::create_directories(container);
    // The container stays between rows, so from the second row on the link is already there. The
    // overload with an error code reports that without throwing.
    std::error_code ignored;
    std::filesystem::create_directory_symlink("/etc", container + "/link", ignored);
    url.replace("CONTAINER", QString::fromStdString(container));
    // The qualified name is needed: inside the class, plain pacURLState means this test function
    // and hides the free function being tested.
    QCOMPARE(int(Tarnwick::pacURLState(on, url, container)), state);
  }

  // The field and icon follow the state; the icon's sheet reveals the container.
  void pacFileOutsideShowsTheProblemAndTheSheetRevealsTheContainer() {
    QStringList recorded;
    // Takes the place of the real workspace action, so the test sees what would be revealed
    // without a file manager opening. Each call adds one entry such as "reveal /path".
    TWWorkspace::setRecorder([&](const QString& action, const QString& target) { recorded << action + " " + target; });
    fx::GeneralPaneWindow window;
    QTest::mouseClick(window.find<QCheckBox>("usePACCheckBox"), Qt::LeftButton);
    window.typeAndLeave("pacURLTextField", "file:///etc/proxy.pac");
    auto* icon = window.find<QToolButton>("pacErrorIcon");
    QTRY_VERIFY(icon->isVisible());
    QVERIFY(icon->isEnabled());
    QCOMPARE(window.find<QLineEdit>("pacURLTextField")->toolTip(), TWText::text("PAC_file_problem_tooltip"));
    // A file URL outside the container is reported but not refused: it is stored as typed while
    // the icon and the tooltip show the problem.
    QTRY_COMPARE(fx::storedDefault(kProxyAutoConfigurationURLKey),
                 std::optional<DefaultsValue>(std::string("file:///etc/proxy.pac")));
    QCOMPARE(fx::storedDefault(kUseProxyAutoConfigurationKey), std::optional<DefaultsValue>(true));

    // The click has to return while the sheet is still open, or the lines below could not find and
    // press its button. The sheet therefore must not block in an event loop of its own.
    QTest::mouseClick(icon, Qt::LeftButton);
    QMessageBox* sheet = nullptr;
    QTRY_VERIFY((sheet = window.window()->findChild<QMessageBox*>("pacExplanationSheet")));
    QCOMPARE(sheet->windowModality(), Qt::WindowModal);
    QTest::mouseClick(sheet->findChild<QPushButton*>("pacExplanationRevealButton"), Qt::LeftButton);
    // Comparing the whole list also shows that there was exactly one action, and that it revealed
    // the container and not the PAC file's folder.
    QCOMPARE(recorded, QStringList{"reveal " + QString::fromStdString(session().containerPath())});

    // Text that is no URL keeps the icon visible but disables it, as the sheet's explanation and
    // its reveal button belong to the file problem only.
    window.typeAndLeave("pacURLTextField", "http://exa mple/x");
    QTRY_VERIFY(!icon->isEnabled());
    QVERIFY(icon->isVisible());
    QTest::mouseClick(window.find<QCheckBox>("usePACCheckBox"), Qt::LeftButton);  // off: nothing to say
    QTRY_VERIFY(!icon->isVisible());
    QCOMPARE(window.find<QLineEdit>("pacURLTextField")->toolTip(), QString());
  }

  void droppedFileBecomesThePACURL() {
    fx::GeneralPaneWindow window;
    // Counts from after the pane was shown, but the save made by the showing may have posted a
    // notification that is still on its way. That is why the check below asks for at least one and
    // not for exactly one.
    fx::NotificationCounter reloads(kReloadSettingsNotification);
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile("/tmp/some folder/proxy.pac")});
    QWidget* view = window.pane->view();
    // As a drag does it: enter (which picks the target), then drop.
    auto dropOnto = [&](QMimeData* what) {
      // sendEvent() delivers before it returns, so the events can live on the stack and their
      // acceptance can be read on the next line. A failed check in this lambda marks the test as
      // failed but leaves only the lambda, so the test goes on after the call.
      QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, what, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(view, &enter);
      QVERIFY(enter.isAccepted());
      QCOMPARE(enter.dropAction(), Qt::CopyAction);
      QDropEvent drop(QPointF(10, 10), Qt::CopyAction, what, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(view, &drop);
      QVERIFY(drop.isAccepted());
    };
    // The blank in the folder's name is stored as "%20", because the URL goes into the defaults in
    // its encoded form and not as a plain path.
    dropOnto(&data);
    QTRY_COMPARE(fx::storedDefault(kProxyAutoConfigurationURLKey),
                 std::optional<DefaultsValue>(std::string("file:///tmp/some%20folder/proxy.pac")));
    QTRY_VERIFY(reloads.count() >= 1);
    // Something that is no URL is taken and changes nothing.
    QMimeData text;
    text.setText("not a url");
    // dropOnto() also checks that this drop is accepted, so the pane takes the drag first and only
    // then finds that there is no URL to use. The field must keep the earlier one.
    dropOnto(&text);
    QCOMPARE(window.find<QLineEdit>("pacURLTextField")->text(), QString("file:///tmp/some%20folder/proxy.pac"));
  }

  void portFields_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("typed");
    // Zero can serve as the mark for "unchanged" because it is not a valid port and so is never an
    // expected stored value.
    QTest::addColumn<qint64>("stored");  // -1: no key; 0: unchanged
    QTest::addColumn<bool>("closes");
    struct Case {
      const char* typed;
      qint64 stored;
      bool closes;
    };
    // 1 and 65535 are the ends of the valid range, and 0 and 65536 are their neighbours just
    // outside. An empty field is valid and removes the key, so it lets the window close. The six
    // cases run for both fields, which makes 12 rows.
    const Case cases[] = {{"", -1, true},         {"0", 0, false},     {"1", 1, true},
                          {"65535", 65535, true}, {"65536", 0, false}, {"80a", 0, false}};
    for (const char* field : {"localPortField", "remotePortField"})
      for (const Case& c : cases)
        QTest::addRow("%s \"%s\"", field, c.typed)
            << field << (QString(field) == "localPortField" ? kLocalPortKey : kRemotePortKey) << c.typed << c.stored
            << c.closes;
  }
  void portFields() {
    QFETCH(QString, field);
    QFETCH(QString, key);
    QFETCH(QString, typed);
    QFETCH(qint64, stored);
    QFETCH(bool, closes);
    // Both ports differ from the registered 8079 and 8080, so an unchanged value can be told from
    // one that fell back to the default.
    session().writeDefaults("{\"LocalPort\": 8123, \"RemotePort\": 3128}");
    const int64_t before = key == kLocalPortKey ? 8123 : 3128;
    fx::GeneralPaneWindow window;
    // The field is typed into but not left, so closing the window has to commit and check the
    // text. For "65536" in the remote field, close() returns false and the file must still hold
    // 3128. For "65535" it returns true and the file holds 65535.
    window.type(field.toUtf8().constData(), typed);
    QCOMPARE(window.window()->close(), closes);
    const auto value = ::fx::storedDefault(key.toUtf8().constData());
    if (stored == -1)
      QCOMPARE(value, std::nullopt);
    else
      QCOMPARE(value, std::optional<DefaultsValue>(int64_t(stored ? stored : before)));
    auto* port = window.find<TWPortField>(field.toUtf8().constData());
    // An empty field shows the registered port that then applies.
    QCOMPARE(port->placeholderText(), QString(key == kLocalPortKey ? "8079" : "8080"));
    if (!closes) {
      QVERIFY(window.window()->isVisible());
      // Why, beside the field, in what a screen reader says after its name,
      // and in an alert that leads back to the field.
      const QString problem = TWText::text("SettingsPage_Port_invalid_tooltip");
      QCOMPARE(port->toolTip(), problem);
      QCOMPARE(port->accessibleDescription(), problem);
      auto* beside = window.find<QLabel>(field == "localPortField" ? "localPortProblemLabel"
                                                                   : "remotePortProblemLabel");
      QVERIFY(beside->isVisible());
      QCOMPARE(beside->text(), problem);
      // The alert must not block inside close() either, since the test looks for it only after
      // close() has returned.
      QMessageBox* alert = nullptr;
      QTRY_VERIFY((alert = window.window()->findChild<QMessageBox*>("closeRefusedMessage")));
      QVERIFY(alert->text().contains(problem));
      // The same problem text serves both ports, so the label at the start is what tells the user
      // which field the alert means.
      QVERIFY(alert->text().startsWith(field == "localPortField" ? "Local port:" : "Port:"));
      QTest::keyClick(alert, Qt::Key_Escape);
      // The focus moves only once the alert has gone, hence the wait.
      QTRY_VERIFY(port->hasFocus());
    }
  }

  // A URL or a host with its port in the Host field is saved as typed (the
  // service takes it for a host name) but shown as a problem, also when
  // loaded; a host name or an address alone is not.
  void remoteHostProblem_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("problem");
    QTest::newRow("host name") << "proxy.example" << false;
    QTest::newRow("IPv4 address") << "127.0.0.1" << false;
    // Several colons without brackets are an address and not a host with a port, so a plain search
    // for a colon would wrongly report this row.
    QTest::newRow("IPv6 address") << "fe80::1" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("URL") << "http://127.0.0.1:3128" << true;
    QTest::newRow("URL without port") << "http://proxy.example" << true;
    QTest::newRow("host:port") << "proxy.example:3128" << true;
    QTest::newRow("host and a colon, no port") << "proxy.example:" << true;
    QTest::newRow("[IPv6]:port") << "[::1]:3128" << true;
  }
  void remoteHostProblem() {
    QFETCH(QString, typed);
    QFETCH(bool, problem);
    const QString tooltip = problem ? TWText::text("SettingsPage_RemoteHost_invalid_tooltip") : QString();
    {
      fx::GeneralPaneWindow window;
      // Entering another host first makes the row "empty" a real change. Otherwise the field would
      // start out empty, there would be no edit to commit, and no empty string would be expected
      // in the file.
      window.typeAndLeave("remoteHostField", "first.example");
      window.typeAndLeave("remoteHostField", typed);
      QCOMPARE(window.find<QLineEdit>("remoteHostField")->toolTip(), tooltip);
      QCOMPARE(window.find<QLabel>("remoteHostProblemIcon")->isVisible(), problem);
      // A cleared host is stored as an empty string, unlike a cleared port, whose key is removed.
      QCOMPARE(fx::storedDefault(kRemoteHostKey), std::optional<DefaultsValue>(typed.toStdString()));
    }
    // The first window is gone by now, so this one can know the problem only from the text it
    // loads from the file.
    fx::GeneralPaneWindow again;
    QCOMPARE(again.find<QLineEdit>("remoteHostField")->toolTip(), tooltip);
  }

  // An empty port field stores no key; the next load shows the registered default.
  void clearedLocalPortShowsTheDefaultNextTime() {
    session().writeDefaults("{\"LocalPort\": 8123}");
    {
      fx::GeneralPaneWindow window;
      window.typeAndLeave("localPortField", "");
      QTRY_COMPARE(fx::storedDefault(kLocalPortKey), std::nullopt);
    }
    fx::GeneralPaneWindow again;
    QCOMPARE(again.find<TWPortField>("localPortField")->text(), QString("8079"));
  }

  void showingAndActivatingSavesAndPostsEachTime() {
    fx::NotificationCounter reloads(kReloadSettingsNotification);
    fx::GeneralPaneWindow window;
    // The pane saves when it is shown, without any edit. That writes the registered values into a
    // file that did not exist before, as the next lines check.
    QTRY_VERIFY(reloads.count() >= 1);
    QCOMPARE(fx::storedDefault(kLocalPortKey), std::optional<DefaultsValue>(int64_t(8079)));
    QCOMPARE(fx::storedDefault(kUseProxyAutoConfigurationKey), std::optional<DefaultsValue>(false));
    QCOMPARE(fx::storedDefault(kRemotePortKey), std::optional<DefaultsValue>(int64_t(8080)));
    QCOMPARE(fx::storedDefault(kRemoteHostKey), std::nullopt);  // never set: no key
    // Waits until the notifications of the showing have come in. One that arrived after the count
    // was taken would otherwise pass for one posted by the activation.
    QVERIFY(fx::everythingPostedHasArrived());
    const size_t afterShow = reloads.count();
    // With the file gone, finding the port in it again proves that the activation wrote it and
    // that the value isn't left over from the showing.
    std::filesystem::remove(session().defaultsPath());

    QVERIFY(window.activateAgain());
    QTRY_VERIFY(reloads.count() > afterShow);
    QCOMPARE(fx::storedDefault(kLocalPortKey), std::optional<DefaultsValue>(int64_t(8079)));
    // The notifications carry no object, so a receiver has to read the settings themselves.
    for (const auto& object : reloads.objects()) QCOMPARE(object, std::nullopt);
  }

  // Another writer's change made just before a save, before the window has
  // heard of it, stays; only what the user changed here goes over it.
  void aSaveKeepsWhatOthersWroteSinceTheLoad() {
    session().writeDefaults(R"({"UseProxyAutoConfiguration": true, "RemotePort": 3128})");
    fx::GeneralPaneWindow window;
    QVERIFY(fx::everythingPostedHasArrived());
    // Writes through a second DefaultsSuite, and a key given std::nullopt is removed. No event is
    // processed between this write and the typing below by the test itself, so the save can't
    // count on the window having been told.
    DefaultsSuite(session().defaultsPath())
        .setObjects({{kUseProxyAutoConfigurationKey, DefaultsValue(false)},
                     {kRemoteHostKey, DefaultsValue(std::string("other.example"))},
                     {kRemotePortKey, std::nullopt}});
    window.type("localPortField", "18080");
    QTest::keyClick(window.find<QLineEdit>("localPortField"), Qt::Key_Return);  // saves at once
    QCOMPARE(fx::storedDefault(kLocalPortKey), std::optional<DefaultsValue>(int64_t(18080)));
    QCOMPARE(fx::storedDefault(kUseProxyAutoConfigurationKey), std::optional<DefaultsValue>(false));
    QCOMPARE(fx::storedDefault(kRemoteHostKey), std::optional<DefaultsValue>(std::string("other.example")));
    // The window had loaded 3128, but the other writer removed that key. The save must not bring
    // 3128 back, so it writes the registered 8080 that applies without a key.
    QCOMPARE(fx::storedDefault(kRemotePortKey), std::optional<DefaultsValue>(int64_t(8080)));  // the default again
    QCOMPARE(window.find<QLineEdit>("remoteHostField")->text(), QString("other.example"));
    QVERIFY(!window.find<QCheckBox>("usePACCheckBox")->isChecked());
  }

  // The window follows the file: a change shows without a save, and what is
  // being typed stays until the field is left.
  void aChangeOfTheFileShowsAndSparesTheEditInProgress() {
    fx::GeneralPaneWindow window;
    QVERIFY(fx::everythingPostedHasArrived());  // the save of the showing is done
    // Lets the test wait for the moment when the window hears of a change, which is needed below
    // where the expected result is that no field changes.
    QSignalSpy changes(window.controller().settingsModel(), &TWSettingsModel::fileChanged);
    window.type("remoteHostField", "typed.example");
    session().writeDefaults(R"({"RemoteHost": "written.example", "RemotePort": 3129})");
    // The new port shows that the window has taken in the file. Only then does the next check mean
    // that the typed host was spared and not just that the change had yet to arrive.
    QTRY_COMPARE(window.find<QLineEdit>("remotePortField")->text(), QString("3129"));
    QCOMPARE(window.find<QLineEdit>("remoteHostField")->text(), QString("typed.example"));
    // Half a file, as an editor may leave it for a moment, is not taken.
    changes.clear();
    std::ofstream(session().defaultsPath(), std::ios::trunc) << R"({"RemotePort": )";
    // Without this wait the port could still read 3129 merely because the broken file had not been
    // noticed yet.
    QVERIFY(changes.wait(10000));
    QCOMPARE(window.find<QLineEdit>("remotePortField")->text(), QString("3129"));
    // The file is made whole again before the field is left, so that the save starts from readable
    // content. The typed host then replaces "written.example", while 3129 stays.
    session().writeDefaults(R"({"RemoteHost": "written.example", "RemotePort": 3129})");
    QTest::keyClick(window.find<QLineEdit>("remoteHostField"), Qt::Key_Tab);
    QCOMPARE(fx::storedDefault(kRemoteHostKey), std::optional<DefaultsValue>(std::string("typed.example")));
    QCOMPARE(fx::storedDefault(kRemotePortKey), std::optional<DefaultsValue>(int64_t(3129)));
    // The PAC URL's state follows as well.
    session().writeDefaults(
        "{\"UseProxyAutoConfiguration\": true, \"ProxyAutoConfigurationURL\": \"file:///etc/x.pac\"}");
    QTRY_VERIFY(window.find<QToolButton>("pacErrorIcon")->isVisible());
    QVERIFY(window.find<QCheckBox>("usePACCheckBox")->isChecked());
    QCOMPARE(window.pane->pacURLState(), TWPacURLState::FileProblem);
  }

  // Someone replaced the keyring item while the window was in the back.
  void activationReadsTheKeyringAgain() {
    session().storeCredentials("a", "pw-a");
    fx::GeneralPaneWindow window;
    QCOMPARE(window.find<QLineEdit>("usernameField")->text(), QString("a"));
    // The new item is added before the old one goes, so the keyring is never empty in between,
    // which could look like credentials that had been cleared.
    session().storeCredentials("b", "pw-b");
    Keychain::remove(kKeychainServiceName, "a");
    QVERIFY(window.activateAgain());
    QTRY_COMPARE(window.find<QLineEdit>("usernameField")->text(), QString("b"));
    QCOMPARE(window.find<QLineEdit>("passwordField")->text(), QString("pw-b"));
    // Activation also saves, so this checks that the save did not put the item "a" back from what
    // the window had loaded earlier.
    QCOMPARE(fx::keyringAccounts(), std::vector<std::string>{"b"});
  }

  // An import sets bob with a new password while "carol" is being typed:
  // the fields follow the keyring at once, the edit in progress stays, and
  // carol is saved with the newer password. Also when the save comes before
  // the window has heard of the change.
  void theKeyringIsFollowedWithoutLosingAnEditOrANewerPassword_data() {
    QTest::addColumn<bool>("heardFirst");
    QTest::newRow("the change heard first") << true;
    QTest::newRow("the save asked first") << false;
  }
  void theKeyringIsFollowedWithoutLosingAnEditOrANewerPassword() {
    QFETCH(bool, heardFirst);
    session().storeCredentials("alice", "pw-old");
    fx::GeneralPaneWindow window;
    auto* username = window.find<QLineEdit>("usernameField");
    // The field is not left, so "carol" is still an edit in progress when the keyring changes
    // underneath it.
    window.type("usernameField", "carol");
    session().storeCredentials("bob", "pw-new");
    Keychain::remove(kKeychainServiceName, "alice");
    // In the other row nothing waits here, so leaving the field may start the save before the
    // window has seen "bob". The save then has to take the newer password from the keyring, not
    // "pw-old" from the window.
    if (heardFirst) {
      QTRY_COMPARE(window.find<QLineEdit>("passwordField")->text(), QString("pw-new"));  // no activation needed
      QCOMPARE(username->text(), QString("carol"));
    }
    QTest::keyClick(username, Qt::Key_Tab);
    // Keyring work may still be under way when the key press returns, so it has to be finished
    // before the accounts are read.
    TWKeychainSecrets::finishPendingWork();
    // Only "carol" may be left: the save replaces "bob", the item that is there now, and not just
    // "alice", which the window had loaded.
    QCOMPARE(fx::keyringAccounts(), std::vector<std::string>{"carol"});
    QCOMPARE(fx::keyringPassword("carol"), std::optional<std::string>("pw-new"));
    QTRY_COMPARE(window.find<QLineEdit>("passwordField")->text(), QString("pw-new"));
  }

  // Each save of the credentials tells the service, which reads them on its reload.
  void aKeyringSavePostsReload() {
    fx::GeneralPaneWindow window;
    // The showing posts a notification of its own. It must be in before the counter starts,
    // because this test asks for an exact number.
    QVERIFY(fx::everythingPostedHasArrived());
    fx::NotificationCounter reloads(kReloadSettingsNotification);
    window.typeAndLeave("usernameField", "someone");
    TWKeychainSecrets::finishPendingWork();
    QCOMPARE(fx::keyringAccounts(), std::vector<std::string>{"someone"});
    // A second notification would have to arrive before this returns, so the count below also
    // rules out a double post.
    QVERIFY(fx::everythingPostedHasArrived());
    QCOMPARE(reloads.count(), size_t(1));
  }

  // The edit in progress is committed when the window closes.
  void closingCommitsTheEditInProgress() {
    fx::GeneralPaneWindow window;
    window.type("remoteHostField", "proxy.example.test");
    // The value is compared right after close() without waiting, so the save has to be done by the
    // time the window has closed.
    QVERIFY(window.window()->close());
    QCOMPARE(fx::storedDefault(kRemoteHostKey), std::optional<DefaultsValue>(std::string("proxy.example.test")));
  }

  void credentials_data() {
    // clang-format off
    QTest::addColumn<QStringList>("seeded");  // accounts, oldest first; password "pw-<account>"
    QTest::addColumn<QString>("shownUser");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QStringList>("left");
    // With several items the oldest is shown, here "a". Saving as "b" leaves one item with the new
    // password, so the existing "b" is overwritten and "a" is removed.
    QTest::newRow("two items a, b; saved as b") << QStringList{"a", "b"} << "a" << "b" << "new-b" << QStringList{"b"};
    QTest::newRow("a renamed to c") << QStringList{"a"} << "a" << "c" << "pw-a" << QStringList{"c"};
    // Clearing the user name removes every account, including "b", which the window never showed.
    QTest::newRow("user name cleared") << QStringList{"a", "b"} << "a" << "" << "pw-a" << QStringList{};
    // An empty password is a valid one and is stored. Only an empty user name means that there are
    // no credentials.
    QTest::newRow("empty password") << QStringList{} << "" << "d" << "" << QStringList{"d"};
    // Account names are told apart by case, so "a" has to be removed after "A" is stored or both
    // would remain.
    QTest::newRow("differing only in case") << QStringList{"a"} << "a" << "A" << "pw-a" << QStringList{"A"};
    // clang-format on
  }
  void credentials() {
    QFETCH(QStringList, seeded);
    QFETCH(QString, shownUser);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QStringList, left);
    for (const QString& account : seeded)
      session().storeCredentials(account.toStdString(), "pw-" + account.toStdString());
    fx::GeneralPaneWindow window;
    QCOMPARE(window.find<QLineEdit>("usernameField")->text(), shownUser);
    QCOMPARE(window.find<QLineEdit>("passwordField")->text(), shownUser.isEmpty() ? QString() : "pw-" + shownUser);
    fx::NotificationCounter reloads(kReloadSettingsNotification);
    // The password goes in first, so by the time the user name is committed the field already
    // holds the password that must end up with the new account.
    window.typeAndLeave("passwordField", password);
    window.typeAndLeave("usernameField", user);
    std::vector<std::string> expected;
    for (const QString& account : left) expected.push_back(account.toStdString());
    TWKeychainSecrets::finishPendingWork();
    QCOMPARE(fx::keyringAccounts(), expected);
    // Without a user name there is no item left whose password could be read.
    if (!user.isEmpty())
      QCOMPARE(fx::keyringPassword(user.toStdString()), std::optional<std::string>(password.toStdString()));
    QTRY_VERIFY(reloads.count() >= 1);
    QVERIFY(!window.find<QLabel>("credentialsProblemLabel")->isVisible());
  }

  void endToEndThroughABasicParent() {
    // A name only squid knows, so that the request goes through the parent.
    const std::string originName = "origin.tarnwick.test";
    // Declared before squid because its line goes into squid's configuration. Locals are destroyed
    // in reverse order, so it also outlives squid.
    fx::SquidHosts hosts(originName);
    fx::AuthenticatingSquid::Options options;
    options.schemes = {fx::AuthenticatingSquid::BasicMd5};
    options.extraConfig = {hosts.line()};
    fx::AuthenticatingSquid squid(options);
    fx::OriginServer origin;
    const uint16_t port = fx::freeLoopbackPort();
    // The port goes into the file before the service starts, since the service reads there where
    // to listen and the test has to know where to connect.
    session().writeDefaults("{\"LocalPort\": " + std::to_string(port) + "}");
    fx::ServiceProcess service(session());
    QVERIFY2(fx::eventually([&] { return fx::acceptsConnections(port); }), service.standardError().c_str());
    fx::GeneralPaneWindow window;
    // The service is already running when these fields are filled in, so the parent and the
    // credentials can reach it only through the window's saves and the reloads they cause.
    window.typeAndLeave("remoteHostField", "127.0.0.1");
    window.typeAndLeave("remotePortField", QString::number(squid.port()));
    window.typeAndLeave("usernameField", QString::fromStdString(options.user));
    window.typeAndLeave("passwordField", QString::fromStdString(options.password));
    // The service reloads a little after the last "reload-settings".
    fx::ProxyReply reply;
    // Requests sent before the reload fail and are repeated for up to 30 seconds. The reply lives
    // outside the lambda so that the successful one can be examined afterwards.
    QVERIFY(fx::eventually(
        [&] {
          reply = fx::fetchThroughProxy(
              port, "GET", "http://" + originName + ":" + std::to_string(origin.port()) + "/through-the-window");
          return reply.status == 200;
        },
        std::chrono::seconds(30)));
    QVERIFY(reply.body.find("target: /through-the-window") != std::string::npos);
    // Only the successful request may have reached the origin. The earlier tries had no way to it,
    // because its name is known to squid alone.
    QCOMPARE(origin.requestCount(), size_t(1));
    // The credentials are meant for the parent proxy and must end there, not travel on to the
    // origin.
    QVERIFY(!origin.lastRequest().hasHeader("Proxy-Authorization"));
    QVERIFY(squid.squid().accessLog().find(options.user) != std::string::npos);  // squid saw our user
    QVERIFY(session().errorLog().find(options.password) == std::string::npos);
  }

  void screenshotModes_data() {
    // clang-format off
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("pac");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("auth");
    QTest::newRow("1") << "1" << false << "ada.lindqvist" << "NTLM";
    QTest::newRow("2") << "2" << true << "" << "Kerberos";
    // A number without a look of its own: PAC stays off, there is no user, and the authentication
    // shown is Kerberos.
    QTest::newRow("7") << "7" << false << "" << "Kerberos";
    // clang-format on
  }
  void screenshotModes() {
    QFETCH(QString, mode);
    QFETCH(bool, pac);
    QFETCH(QString, user);
    QFETCH(QString, auth);
    session().writeDefaults("{\"LocalPort\": 9123}");
    session().storeCredentials("stored-user", "stored-pw");
    // The file's text is kept as it is and compared as a whole at the end, so even a rewrite with
    // equal values in another layout would be noticed.
    const std::string before = fx::readFile(session().defaultsPath());
    // The arguments have to be in place before the window is made, as it loads its values while it
    // is being set up.
    fx::setAppArguments({"-TWTarnwickScreenshotMode", mode.toStdString()});
    fx::NotificationCounter reloads(kReloadSettingsNotification);
    {
      fx::GeneralPaneWindow window;
      // The file says 9123, so 8079 shows that the stored settings are not what this mode
      // displays. The user name and password below likewise differ from the stored ones.
      QCOMPARE(window.find<QLineEdit>("localPortField")->text(), QString("8079"));
      QCOMPARE(window.find<QCheckBox>("usePACCheckBox")->isChecked(), pac);
      QCOMPARE(window.find<QLineEdit>("usernameField")->text(), user);
      QCOMPARE(window.find<QLineEdit>("passwordField")->text(), user.isEmpty() ? QString() : "brackwillow");
      QVERIFY(window.find<QLabel>("connectivityLabel")->text().contains(auth));
      QCOMPARE(window.find<QLabel>("statusTextLabel")->text(), TWText::text("SettingsPage_ServiceStatusText_Running"));
      QCOMPARE(window.find<QPushButton>("startStopButton")->text(),
               TWText::text("SettingsPage_ServiceStartStopButton_Stop"));
      QVERIFY(window.find<QCheckBox>("loginItemCheckBox")->isChecked());
      QVERIFY(!window.find<QToolButton>("pacErrorIcon")->isVisible());
      // Edit everything, then close.
      window.typeAndLeave("localPortField", "9999");
      window.typeAndLeave("remoteHostField", "edited.example");
      window.typeAndLeave("remotePortField", "1234");
      window.typeAndLeave("usernameField", "edited-user");
      window.typeAndLeave("passwordField", "edited-pw");
      QTest::mouseClick(window.find<QCheckBox>("usePACCheckBox"), Qt::LeftButton);
      window.typeAndLeave("pacURLTextField", "file:///etc/x.pac");
      // This last edit is left uncommitted so that the save on closing is put to the test too,
      // besides the saves on leaving a field.
      window.type("remoteHostField", "last.example");
      QVERIFY(window.window()->close());
      // Any deferred save runs now, and what it would post comes before the marker.
      QCoreApplication::processEvents();
      QVERIFY(fx::everythingPostedHasArrived());
    }
    // The window has been destroyed by now, so a write made while it was torn down would be caught
    // as well.
    QCOMPARE(fx::readFile(session().defaultsPath()), before);
    QCOMPARE(fx::keyringAccounts(), std::vector<std::string>{"stored-user"});
    QCOMPARE(fx::keyringPassword("stored-user"), std::optional<std::string>("stored-pw"));
    QCOMPARE(reloads.count(), size_t(0));
  }

  // The counterpart of the screenshot test: without the argument, which init() takes away, the
  // same widgets show what the file and the keyring hold.
  void normalModeShowsTheStoredValues() {
    session().writeDefaults(
        "{\"LocalPort\": 9123, \"RemoteHost\": \"parent.example\", \"RemotePort\": 3128, "
        "\"UseProxyAutoConfiguration\": true, \"ProxyAutoConfigurationURL\": \"http://w/p.pac\"}");
    session().storeCredentials("stored-user", "stored-pw");
    fx::GeneralPaneWindow window;
    QCOMPARE(window.find<QLineEdit>("localPortField")->text(), QString("9123"));
    QCOMPARE(window.find<QLineEdit>("remoteHostField")->text(), QString("parent.example"));
    QCOMPARE(window.find<QLineEdit>("remotePortField")->text(), QString("3128"));
    QVERIFY(window.find<QCheckBox>("usePACCheckBox")->isChecked());
    QCOMPARE(window.find<QLineEdit>("pacURLTextField")->text(), QString("http://w/p.pac"));
    QCOMPARE(window.find<QLineEdit>("usernameField")->text(), QString("stored-user"));
    QCOMPARE(window.find<QLineEdit>("passwordField")->text(), QString("stored-pw"));
  }

  // Last: it locks the session's keyring for good.
  void aFailedStoreKeepsTheOldItemAndShowsIt() {
    // Qt Test runs the functions in the order of their declaration, so a test added below this one
    // would meet a locked keyring.
    session().storeCredentials("a", "pw-a");
    fx::GeneralPaneWindow window;
    // The keyring is locked only after the window has loaded "a", so the reading succeeds and the
    // storing is what fails.
    QVERIFY(session().lockKeyring());
    fx::NotificationCounter reloads(kReloadSettingsNotification);
    // Drops what earlier tests printed, so that the checks at the end look at the messages of this
    // failure.
    messages().clear();
    window.typeAndLeave("passwordField", "secret-that-must-not-show");
    window.typeAndLeave("usernameField", "b");
    TWKeychainSecrets::finishPendingWork();
    auto* problem = window.find<QLabel>("credentialsProblemLabel");
    QTRY_VERIFY(problem->isVisible());
    QCOMPARE(fx::keyringAccounts(), std::vector<std::string>{"a"});
    QVERIFY(!problem->text().contains("secret-that-must-not-show"));
    // A reload is posted although the store failed, so the service is told even when the keyring
    // still holds the old item.
    QTRY_VERIFY(reloads.count() >= 1);
    for (const auto& object : reloads.objects()) QCOMPARE(object, std::nullopt);
    // Without any message the loop below would pass without having checked anything.
    QVERIFY(!messages().isEmpty());
    for (const QString& message : messages())
      QVERIFY2(!message.contains("secret-that-must-not-show"), qPrintable(message));
  }
};

TW_APP_TEST_MAIN(GeneralPaneTest)
#include "general_test.moc"
