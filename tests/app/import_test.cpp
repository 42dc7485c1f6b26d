// The settings import, run as its own process without a display, as an
// installer would: the three file forms, the command keys, a run without
// anything to import, and the failures, each leaving everything as it was.
#include "tests/app/PaneWindow.h"  // first: see AppTest.h

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QProcess>
#include <filesystem>
#include <fstream>

#include "app/TWLoginItem.h"
#include "platform/DefaultsSuite.h"
#include "platform/Keychain.h"
#include "shared/Constants.h"
#include "tests/fixtures/NotificationCounter.h"

using namespace Tarnwick;
namespace fx = Tarnwick::Testing;

namespace {

// Stands in the good files, on failing command lines and inside broken files, so failures() can
// search the error output for it and prove that no message repeats the password.
constexpr char kPassword[] = "pw-import-secret";

// The status stays -1 and the errors stay empty when the process had to be killed on timeout or
// could not start; a crash also gives -1, but keeps its error output.
struct Run {
  int status = -1;
  QString errors;
};

// Tarnwick with `arguments`, without any display.
Run runTarnwick(const QStringList& arguments, int timeoutMs = 30000) {
  QProcess process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // The child would otherwise inherit these from the test process and could reach a display or a
  // platform plugin through them.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) environment.remove(name);
  process.setProcessEnvironment(environment);
  process.start(TARNWICK_BINARY_DIR "/bin/Tarnwick", arguments);
  Run run;
  // Also false when the binary could not start. The second wait after the kill reaps the child
  // before QProcess is destroyed.
  if (!process.waitForFinished(timeoutMs)) {
    process.kill();
    process.waitForFinished();
    return run;
  }
  // An exit code means something only after a normal exit; -1 for a crash matches none of the
  // statuses the tests expect.
  run.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  run.errors = QString::fromUtf8(process.readAllStandardError());
  return run;
}

std::string dir() { return fx::appTestSession()->dir(); }
std::string write(const std::string& name, const std::string& text) {
  const std::string path = dir() + "/" + name;
  // The temporary stream is flushed and closed at the end of this statement, before any child is
  // started on the path. An existing file of that name is truncated, so tests can reuse
  // settings.json.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Same four settings as kXml, so fileForms() can hold all forms to one set of expectations. Two of
// them end up in the defaults file, the user name and password in the keyring. A key the program
// does not know is there to show that it is stored too.
const std::string kJson = std::string(R"({"LocalPort": 9000, "SetUsername": "alice", "SetPassword": ")") + kPassword +
                          R"(", "SomeKeyNobodyUses": "kept"})";
const std::string kXml = std::string(
                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                             "<plist version=\"1.0\"><dict>"
                             "<key>LocalPort</key><integer>9000</integer>"
                             "<key>SetUsername</key><string>alice</string>"
                             "<key>SetPassword</key><string>") +
                         kPassword +
                         "</string>"
                         "<key>SomeKeyNobodyUses</key><string>kept</string>"
                         "</dict></plist>\n";

}  // namespace

// Qt Test runs the private slots in the order they are declared, and a slot with a _data partner
// once for each row.
class ImportTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    // Runs before each test and each data row. Later checks that the defaults file does not exist,
    // or that the keyring holds exactly one account, depend on this clean start. Removing a file
    // that is not there is no error.
    std::filesystem::remove(fx::appTestSession()->defaultsPath());
    for (const std::string& account : fx::keyringAccounts()) Keychain::remove(kKeychainServiceName, account);
    if (auto path = TWLoginItem::entryPath()) std::filesystem::remove(*path);
  }

  void fileForms_data() {
    QTest::addColumn<QString>("form");
    QTest::newRow("JSON") << "json";
    QTest::newRow("XML property list") << "xml";
    QTest::newRow("binary property list") << "binary";
  }
  void fileForms() {
    QFETCH(QString, form);
    std::string path;
    if (form == "json") {
      path = write("settings.json", kJson);
    } else {
      path = write("settings.plist", kXml);
      if (form == "binary") {
        const std::string binary = dir() + "/settings.bplist";
        // Needs plistutil on the path of the machine running the test; a missing tool or failed
        // conversion gives a nonzero result and fails the row here, before the import is tried.
        QCOMPARE(std::system(("plistutil -i '" + path + "' -o '" + binary + "'").c_str()), 0);
        // Searching backwards from position 0 can match only at the start, so this is a "starts
        // with" test. It makes sure that the row really feeds the binary form and not XML again.
        QVERIFY(fx::readFile(binary).rfind("bplist00", 0) == 0);
        path = binary;
      }
    }
    // Observes before the child starts, so that none of its posts is missed.
    fx::NotificationCounter reloads(kReloadSettingsNotification);
    const Run run = runTarnwick({QString::fromStdString(path)});
    QVERIFY2(run.status == 0, qPrintable(run.errors));
    // Compares the whole error output, so any extra warning from the child fails the test too.
    QCOMPARE(run.errors, "Granted access to file: " + QString::fromStdString(path) +
                             "\nImporting (handlePostinstallCommandsIfNeeded)\n");
    // The type counts as well as the number: the port must be stored as an integer from each of
    // the three forms.
    QCOMPARE(fx::storedDefault(kLocalPortKey), std::optional<DefaultsValue>(int64_t(9000)));
    QCOMPARE(fx::storedDefault("SomeKeyNobodyUses"), std::optional<DefaultsValue>(std::string("kept")));
    QCOMPARE(fx::keyringAccounts(), std::vector<std::string>{"alice"});
    QCOMPARE(fx::keyringPassword("alice"), std::optional<std::string>(kPassword));
    // The posts come from another process and are delivered through this one's event loop, hence
    // the waiting compare.
    QTRY_COMPARE(reloads.count(), size_t(2));
  }

  void commandLineWinsOverTheFile() {
    const std::string path = write("settings.json", kJson);
    const Run run = runTarnwick({QString::fromStdString(path), "-SetUsername", "bob", "-SetPassword", "other"});
    QCOMPARE(run.status, 0);
    // The list holds bob alone, so alice from the file did not reach the keyring beside him.
    QCOMPARE(fx::keyringAccounts(), std::vector<std::string>{"bob"});
    QCOMPARE(fx::keyringPassword("bob"), std::optional<std::string>("other"));
  }

  void autostartNoAlone() {
    // init() removed the entry, so one has to be made first; otherwise its absence below would
    // prove nothing.
    QCOMPARE(TWLoginItem::setEnabled(true, "/opt/x/TarnwickService"), std::string());
    fx::NotificationCounter reloads(kReloadSettingsNotification);
    const Run run = runTarnwick({"-SetAutostart", "NO"});
    QCOMPARE(run.status, 0);
    QVERIFY(!std::filesystem::exists(*TWLoginItem::entryPath()));
    // Autostart is kept in the login entry, not in the defaults: switching it off creates no
    // defaults file and posts no reload.
    QVERIFY(!std::filesystem::exists(fx::appTestSession()->defaultsPath()));
    QCOMPARE(reloads.count(), size_t(0));
  }

  // The keyring's password stays with the new user name.
  void usernameAlone() {
    fx::appTestSession()->storeCredentials("old", "pw-old");
    const Run run = runTarnwick({"-SetUsername", "new"});
    QCOMPARE(run.status, 0);
    // The old account must be gone, not merely joined by the new one.
    QCOMPARE(fx::keyringAccounts(), std::vector<std::string>{"new"});
    QCOMPARE(fx::keyringPassword("new"), std::optional<std::string>("pw-old"));
  }

  // An import while the window is open: the window shows it, and showing or
  // activating the window later saves nothing stale over it.
  void anOpenWindowKeepsTheImport() {
    // The opposite of what the import brings, so a stale save from the window would show up as
    // true in the last checks.
    fx::appTestSession()->writeDefaults(R"({"UseProxyAutoConfiguration": true})");
    fx::GeneralPaneWindow window;
    QVERIFY(window.find<QCheckBox>("usePACCheckBox")->isChecked());
    const std::string path = write(
        "imp.json", R"({"UseProxyAutoConfiguration": false, "RemoteHost": "parent.example", "RemotePort": 3128})");
    // Waiting for the child does not run this process's event loop, so the window can take up the
    // change only in the waiting compare that follows.
    QCOMPARE(runTarnwick({QString::fromStdString(path)}).status, 0);
    QTRY_COMPARE(window.find<QLineEdit>("remoteHostField")->text(), QString("parent.example"));
    QVERIFY(!window.find<QCheckBox>("usePACCheckBox")->isChecked());
    // Created after the window has shown the import, so its count starts from zero for the saves
    // provoked below.
    fx::NotificationCounter reloads(kReloadSettingsNotification);
    QVERIFY(window.activateAgain());
    // Leaving the General tab and coming back makes its pane be shown once more, the second
    // occasion for a save.
    window.select(fx::AdvancedAuthTab);
    window.select(fx::GeneralTab);
    QTRY_VERIFY(reloads.count() >= 2);  // saved on activation and on showing
    QVERIFY(fx::everythingPostedHasArrived());
    QCOMPARE(fx::storedDefault(kUseProxyAutoConfigurationKey), std::optional<DefaultsValue>(false));
    QCOMPARE(fx::storedDefault(kRemoteHostKey), std::optional<DefaultsValue>(std::string("parent.example")));
    QCOMPARE(fx::storedDefault(kRemotePortKey), std::optional<DefaultsValue>(int64_t(3128)));
  }

  // Nothing to import: the window opens and stays (here offscreen).
  void noKeysOpensTheWindow() {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    process.setProcessEnvironment(environment);
    process.start(TARNWICK_BINARY_DIR "/bin/Tarnwick", QStringList{});
    // Without this check a binary that failed to start would pass the next line, as
    // waitForFinished() returns false for it as well.
    QVERIFY(process.waitForStarted());
    QVERIFY(!process.waitForFinished(2500));  // still running: the window is open
    process.kill();
    process.waitForFinished();
  }

  // The screenshot mode imports nothing: the window opens with its samples.
  void screenshotModeImportsNothing() {
    const std::string path = write("settings.json", kJson);
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    process.setProcessEnvironment(environment);
    // Both a valid file and a command key are given, so the mode has to win over each source.
    process.start(TARNWICK_BINARY_DIR "/bin/Tarnwick",
                  {QString::fromStdString(path), "-TWTarnwickScreenshotMode", "1", "-SetUsername", "x"});
    QVERIFY(process.waitForStarted());
    QVERIFY(!process.waitForFinished(2500));
    process.kill();
    process.waitForFinished();
    // Checked after the kill, when the child can no longer write anything.
    QVERIFY(!std::filesystem::exists(fx::appTestSession()->defaultsPath()));
    QCOMPARE(fx::keyringAccounts(), std::vector<std::string>{});
  }

  // The service's value rules: a file it would refuse is never written, and
  // the reason names the key, not the value.
  void valueRules_data() {
    // clang-format off
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("key");  // empty: imported
    QTest::newRow("port above 65535") << R"({"LocalPort": 70000})" << "LocalPort";
    QTest::newRow("port of letters") << R"({"LocalPort": "x"})" << "LocalPort";
    QTest::newRow("port with a fraction") << R"({"LocalPort": 8080.5})" << "LocalPort";
    QTest::newRow("port 0") << R"({"RemotePort": 0})" << "RemotePort";
    // This is 2^64 + 1. Cut down to 64 bits it would become 1, a valid port, so the row catches a
    // silent wrap.
    QTest::newRow("port beyond 64 bits") << R"({"RemotePort": 18446744073709551617})" << "RemotePort";
    QTest::newRow("host a number") << R"({"RemoteHost": 5})" << "RemoteHost";
    QTest::newRow("boolean that says nothing") << R"({"KeepErrorLog": "maybe"})" << "KeepErrorLog";
    QTest::newRow("one bad key among good ones") << R"({"RemoteHost": "p", "NTLMDomain": false, "LocalPort": 9000})"
                                                << "NTLMDomain";
    // Leading space, the top port 65535, a word and a number as booleans: all within the rules.
    QTest::newRow("port as a text, booleans") << R"({"LocalPort": " 9000", "RemotePort": 65535,)"
                                                 R"( "UseProxyAutoConfiguration": "YES", "AllowBasicMethod": 0})"
                                              << "";
    // Number rules apply to known keys; an unknown one may hold a number too big for an integer.
    QTest::newRow("big numbers elsewhere") << R"({"Unused": 18446744073709551617, "RemoteHost": "p"})" << "";
    // clang-format on
  }
  void valueRules() {
    QFETCH(QString, json);
    QFETCH(QString, key);
    const std::string path = write("rules.json", json.toStdString());
    const Run run = runTarnwick({QString::fromStdString(path)});
    if (key.isEmpty()) {
      QCOMPARE(run.status, 0);
      // Each accepted row has at least one of these two keys.
      QVERIFY(fx::storedDefault("RemoteHost") || fx::storedDefault("LocalPort"));
      // 2^64 + 1 does not fit an integer and is stored as a double, which rounds it to 2^64; the
      // literal here rounds the same way.
      if (json.contains("Unused")) QCOMPARE(fx::storedDefault("Unused"), DefaultsValue(18446744073709551617.0));
      return;
    }
    QCOMPARE(run.status, 65);
    // The text after "is no " is left open, as it differs with the kind of value the key wants.
    QVERIFY2(run.errors.contains("import failed: " + key + " in " + QString::fromStdString(path) + " is no "),
             qPrintable(run.errors));
    QVERIFY(!std::filesystem::exists(fx::appTestSession()->defaultsPath()));
  }

  // One replacement of the file however many keys: what was there stays, the
  // new keys join it, and no temporary file is left beside it.
  void replacesTheFileOnce() {
    const std::filesystem::path file = fx::appTestSession()->defaultsPath();
    // Stored before the watch is added, so that this write is not counted as a replacement.
    DefaultsSuite(file).setString("BypassPatterns", "kept.example");
    std::string json = "{";
    // Keys k0 to k1999, each followed by a comma; RemoteHost closes the object without one.
    for (int n = 0; n < 2000; ++n) json += "\"k" + std::to_string(n) + "\": " + std::to_string(n) + ", ";
    json += "\"RemoteHost\": \"parent.example\"}";
    // Non-blocking, so the read loop ends once the queue is empty instead of waiting for more
    // events.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(watch >= 0);
    // Watches the folder, because a rename puts a new inode in place and a watch on the old file
    // would not see it. The kernel queues the events while the child runs.
    QVERIFY(::inotify_add_watch(watch, file.parent_path().c_str(), IN_MOVED_TO) >= 0);
    const Run run = runTarnwick({QString::fromStdString(write("many.json", json))});
    QCOMPARE(run.status, 0);
    int replacements = 0;
    alignas(inotify_event) char events[8192];
    // One read can return several events of different length: each is a fixed header followed by
    // `len` bytes of padded name. Names other than the defaults file add 0.
    for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;)
      for (char* at = events; at < events + n; at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len)
        replacements += file.filename() == reinterpret_cast<inotify_event*>(at)->name;
    ::close(watch);
    QCOMPARE(replacements, 1);
    QCOMPARE(fx::storedDefault("k1999"), DefaultsValue(int64_t(1999)));
    QCOMPARE(fx::storedDefault("BypassPatterns"), DefaultsValue(std::string("kept.example")));
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path()))
      QVERIFY2(entry.path().extension() == ".json" || entry.path().extension() == ".lock",
               qPrintable(QString::fromStdString(entry.path().string())));
  }

  void failures_data() {
    QTest::addColumn<QString>("setup");  // what the file is
    QTest::addColumn<QStringList>("more");
    QTest::addColumn<int>("status");
    const QString pw = kPassword;
    // The password on the command line is valid by itself; a bad file must keep it out of the
    // keyring as well as out of the messages.
    QTest::newRow("missing file") << "missing" << QStringList{"-SetPassword", pw} << 66;
    QTest::newRow("a folder") << "folder" << QStringList{"-SetPassword", pw} << 66;
    // Nobody writes to the FIFO, so a child that waited for data would run into the timeout and
    // give -1 instead of 66.
    QTest::newRow("a FIFO") << "fifo" << QStringList{"-SetPassword", pw} << 66;
    QTest::newRow("above 1 MiB") << "big" << QStringList{} << 66;
    QTest::newRow("neither JSON nor plist") << "garbage" << QStringList{"-SetPassword", pw} << 65;
    QTest::newRow("top-level array") << "array" << QStringList{} << 65;
    QTest::newRow("SetPassword not a text") << "number-password" << QStringList{} << 65;
    QTest::newRow("null value") << "null" << QStringList{} << 65;
    QTest::newRow("nested object") << "object" << QStringList{} << 65;
  }
  void failures() {
    QFETCH(QString, setup);
    QFETCH(QStringList, more);
    QFETCH(int, status);
    const std::string path = dir() + "/bad-" + setup.toStdString();
    // Clears what an earlier run left, of whatever kind; mkfifo() fails on an existing path, and
    // "missing" relies on this alone.
    std::filesystem::remove_all(path);
    const std::string pw = kPassword;
    if (setup == "folder") std::filesystem::create_directory(path);
    if (setup == "fifo") QCOMPARE(::mkfifo(path.c_str(), 0600), 0);
    // Valid JSON, so size is the sole reason to refuse it: 1048576 letters plus 28 bytes around
    // them make 1048604, just above 1 MiB.
    if (setup == "big") write("bad-big", "{\"LocalPort\": 9000, \"x\": \"" + std::string(1 << 20, 'a') + "\"}");
    if (setup == "garbage") write("bad-garbage", "LocalPort = 9000; password " + pw);
    if (setup == "array") write("bad-array", "[{\"LocalPort\": 9000}]");
    if (setup == "number-password")
      write("bad-number-password", R"({"LocalPort": 9000, "SetUsername": "a", "SetPassword": 5})");
    if (setup == "null")
      write("bad-null", "{\"LocalPort\": 9000, \"SetPassword\": \"" + pw + "\", \"RemoteHost\": null}");
    if (setup == "object") write("bad-object", "{\"SetPassword\": \"" + pw + "\", \"RemoteHost\": {\"a\": 1}}");
    fx::NotificationCounter reloads(kReloadSettingsNotification);
    const Run run = runTarnwick(QStringList{QString::fromStdString(path)} + more);
    QCOMPARE(run.status, status);
    // The output ends in a newline, so the last field is empty and section -2 starts at the last
    // line: "a\nTarnwick: import failed: b\n" gives "Tarnwick: import failed: b\n". Earlier lines
    // are allowed.
    QVERIFY2(run.errors.section('\n', -2).startsWith("Tarnwick: import failed: "), qPrintable(run.errors));
    // A successful run prints this word, so its absence shows that the failure came before the
    // import began.
    QVERIFY(!run.errors.contains("Importing"));
    QVERIFY2(!run.errors.contains(kPassword), qPrintable(run.errors));
    QVERIFY(!std::filesystem::exists(fx::appTestSession()->defaultsPath()));
    QCOMPARE(fx::keyringAccounts(), std::vector<std::string>{});
    // Lets pending posts come in first; a zero count could otherwise mean that one was still on
    // its way.
    QVERIFY(fx::everythingPostedHasArrived());
    QCOMPARE(reloads.count(), size_t(0));
  }

  // Last: it locks the session's keyring for good.
  void lockedKeyringWritesNothing() {
    // An account other than the file's alice, so the final list tells an untouched keyring from a
    // changed one.
    fx::appTestSession()->storeCredentials("a", "pw-a");
    QVERIFY(fx::appTestSession()->lockKeyring());
    const std::string path = write("settings.json", kJson);
    const Run run = runTarnwick({QString::fromStdString(path)});
    QCOMPARE(run.status, 74);
    QVERIFY2(!run.errors.contains(kPassword), qPrintable(run.errors));
    // The port in the file is valid, yet it must not be saved when the credentials cannot be.
    QVERIFY(!std::filesystem::exists(fx::appTestSession()->defaultsPath()));
    QCOMPARE(fx::keyringAccounts(), std::vector<std::string>{"a"});
  }
};

TW_APP_TEST_MAIN(ImportTest)
#include "import_test.moc"
