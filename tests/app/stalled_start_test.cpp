// The settings window started while its session bus takes connections and
// never answers (the bus daemon stopped before the program starts): the
// start gives up on the bus within a moment and hides it from Qt, whose
// accessibility bridge would otherwise wait for it while the first widget is
// built; the window shows and says there is no session bus, while the bus
// is still stopped. A program of its own: it starts with its bus stopped.
#include "tests/app/PaneWindow.h"  // first: see AppTest.h

#include <QLabel>
#include <QPushButton>

#include "app/TWTarnwickSettingsAppDelegate.h"

using namespace Tarnwick;
namespace fx = Tarnwick::Testing;

namespace {

fx::StoppedBus*& stalledBus() {
  static fx::StoppedBus* bus = nullptr;
  return bus;
}

}  // namespace

class StalledStartTest : public QObject {
  Q_OBJECT

 private slots:
  void theWindowShowsWithoutTheBus() {
    QVERIFY(stalledBus()->stopped());
    QVERIFY(qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"));  // hidden from Qt
    fx::GeneralPaneWindow window;  // the credential fields too: the keyring is out of reach at once
    QVERIFY(!window.find<QPushButton>("startStopButton")->isEnabled());
    auto* problem = window.find<QLabel>("serviceProblemLabel");
    QVERIFY(problem->isVisible());
    QCOMPARE(problem->text(), TWText::text("SettingsPage_NoBus"));
    window.typeAndLeave("remoteHostField", "proxy.example");  // saving still works
    QCOMPARE(fx::storedDefault(kRemoteHostKey), std::optional<DefaultsValue>(std::string("proxy.example")));
    QVERIFY(stalledBus()->stopped());
  }
};

int main(int argc, char** argv) {
  auto session = std::make_unique<fx::ServiceSession>(fx::ServiceSession::Options{true, true});
  fx::appTestSession() = session.get();
  auto stalled = std::make_unique<fx::StoppedBus>(session->busPid());
  stalledBus() = stalled.get();
  // As the program's main does, before the application object.
  TWTarnwickSettingsAppDelegate::connectToSessionBus();
  QApplication app(argc, argv);
  TWText::installTranslations();
  TWTarnwickModel::registerAppGroupDefaults();
  StalledStartTest test;
  const int failures = QTest::qExec(&test, argc, argv);
  stalled.reset();
  fx::appTestSession() = nullptr;
  return failures;
}

#include "stalled_start_test.moc"
