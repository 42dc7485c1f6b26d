// What every widget test of the settings application shares: a private
// session (bus, keyring, home) made before anything connects to a bus, the
// application object with the texts loaded, and the registered defaults.
#pragma once

// First: its emit() would clash with Qt's keyword macro.
#include "tests/fixtures/ServiceSession.h"

#include <signal.h>

#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/TWAppDefaults.h"
#include "app/TWText.h"
#include "platform/DefaultsSuite.h"
#include "platform/DistributedNotificationCenter.h"
#include "platform/Keychain.h"
#include "shared/Constants.h"
#include "shared/TarnwickModel.h"
#include "tests/fixtures/NotificationCounter.h"

namespace Tarnwick::Testing {

// The session of this test program.
inline ServiceSession*& appTestSession() {
  static ServiceSession* session = nullptr;
  return session;
}

// What the session's defaults file holds under `key`.
inline std::optional<DefaultsValue> storedDefault(const char* key) {
  return DefaultsSuite(appTestSession()->defaultsPath()).storedObjectForKey(key);
}

// The bytes of the file at `path`; empty when there is none.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The accounts of the keyring's items for the parent proxy, and the
// password of one of them.
inline std::vector<std::string> keyringAccounts() {
  return Keychain::accounts(kKeychainServiceName, std::chrono::seconds(15)).accounts;
}
inline std::optional<std::string> keyringPassword(const std::string& account) {
  return Keychain::password(kKeychainServiceName, account, std::chrono::seconds(15)).password;
}

// The name a screen reader gives `widget`.
inline QString accessibleNameOf(QWidget* widget) {
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
  return accessible ? accessible->text(QAccessible::Name) : QString();
}

// The mnemonic of `text` ("&Host:": H), upper case; none without one.
inline QChar mnemonicOf(const QString& text) {
  for (qsizetype i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != u'&') continue;
    if (text[i + 1] != u'&') return text[i + 1].toUpper();
    ++i;  // "&&" is an ampersand
  }
  return QChar();
}

// Sets the application's own defaults as its command line would.
inline void setAppArguments(const std::vector<std::string>& arguments) {
  TWAppDefaults::standard().setArguments(arguments);
}

// Posts a marker and runs the loop until it is back: whatever this process
// posted before it has been delivered by then (one connection, in order), and
// so has what a program that has exited posted (it flushes before it exits).
// A test that asserts that nothing was posted ends its wait with this.
inline bool everythingPostedHasArrived() {
  static int serial = 0;
  const std::string marker = "org.tarnwick.Tarnwick.tests.marker";
  NotificationCounter markers(marker);
  const std::string object = std::to_string(++serial);
  DistributedNotificationCenter::defaultCenter().post(marker, object);
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 10000) {
    for (const auto& seen : markers.objects())
      if (seen == object) return true;
    QTest::qWait(10);
  }
  return false;
}

// The session's bus daemon stopped (SIGSTOP) for the life of this object: a
// bus that takes connections and never answers.
class StoppedBus {
 public:
  explicit StoppedBus(pid_t daemon) : _daemon(daemon), _stopped(daemon > 0 && ::kill(daemon, SIGSTOP) == 0) {}
  ~StoppedBus() {
    if (_stopped) ::kill(_daemon, SIGCONT);
  }
  StoppedBus(const StoppedBus&) = delete;
  StoppedBus& operator=(const StoppedBus&) = delete;
  bool stopped() const { return _stopped; }

 private:
  pid_t _daemon;
  bool _stopped;
};

}  // namespace Tarnwick::Testing

// The test program's main: a session with a bus and a keyring, or `options`.
#define TW_APP_TEST_MAIN(TestClass) \
  TW_APP_TEST_MAIN_IN(TestClass, (Tarnwick::Testing::ServiceSession::Options{true, true}))
#define TW_APP_TEST_MAIN_IN(TestClass, options)                                  \
  int main(int argc, char** argv) {                                              \
    auto session = std::make_unique<Tarnwick::Testing::ServiceSession>(options); \
    Tarnwick::Testing::appTestSession() = session.get();                         \
    QApplication app(argc, argv);                                                \
    Tarnwick::TWText::installTranslations();                                     \
    Tarnwick::TWTarnwickModel::registerAppGroupDefaults();                       \
    TestClass test;                                                              \
    const int failures = QTest::qExec(&test, argc, argv);                        \
    Tarnwick::Testing::appTestSession() = nullptr;                               \
    return failures;                                                             \
  }
