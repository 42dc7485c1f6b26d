// The settings window as a screen reader hears it, through the events and
// texts that Qt hands to the accessibility bus (an update handler installed
// before the first window, so it hears what the bus would): the password
// never leaves in an event or an accessible text.
#include "tests/app/PaneWindow.h"  // first: see AppTest.h

#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>
#include <QAccessible>
#include <QLineEdit>

#include "app/TWKeychainSecrets.h"
#include "platform/Keychain.h"

using namespace Tarnwick;
namespace fx = Tarnwick::Testing;

namespace {

// What one event carried, with the texts of its object's accessible
// interface at the time.
struct HeardEvent {
  QAccessible::Event type;
  QPointer<QObject> object;
  QStringList texts;
};

std::vector<HeardEvent>& heard() {
  static std::vector<HeardEvent> events;
  return events;
}

void hear(QAccessibleEvent* event) {
  HeardEvent seen{event->type(), event->object(), {}};
  switch (event->type()) {
    case QAccessible::TextInserted:
      seen.texts << static_cast<QAccessibleTextInsertEvent*>(event)->textInserted();
      break;
    case QAccessible::TextRemoved: seen.texts << static_cast<QAccessibleTextRemoveEvent*>(event)->textRemoved(); break;
    case QAccessible::TextUpdated:
      seen.texts << static_cast<QAccessibleTextUpdateEvent*>(event)->textRemoved()
                 << static_cast<QAccessibleTextUpdateEvent*>(event)->textInserted();
      break;
    case QAccessible::ValueChanged:
      seen.texts << static_cast<QAccessibleValueChangeEvent*>(event)->value().toString();
      break;
    default: break;
  }
  if (QAccessibleInterface* accessible = event->accessibleInterface()) {
    for (QAccessible::Text kind : {QAccessible::Name, QAccessible::Value, QAccessible::Description})
      seen.texts << accessible->text(kind);
    if (QAccessibleTextInterface* text = accessible->textInterface()) {
      seen.texts << text->text(0, text->characterCount());
      int start = 0, end = 0;
      seen.texts << text->textAtOffset(0, QAccessible::LineBoundary, &start, &end);
    }
  }
  heard().push_back(std::move(seen));
}

void clearKeyring() {
  for (const std::string& account : fx::keyringAccounts()) Keychain::remove(kKeychainServiceName, account);
}

}  // namespace

class AccessibilityTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QAccessible::installUpdateHandler(hear);
    // What a screen reader that asks for the events does to the bridge.
    QGuiApplicationPrivate::platformIntegration()->accessibility()->setActive(true);
    QVERIFY(QAccessible::isActive());
  }

  void init() {
    std::filesystem::remove(fx::appTestSession()->defaultsPath());
    clearKeyring();
    heard().clear();
  }

  // Typed, deleted, loaded from the keyring and shown again on every
  // activation: the field's events carry bullets, never a character of the
  // password, and no event anywhere carries the password.
  void thePasswordNeverReachesTheAccessibilityBus() {
    const QString stored = "Kq7#Zx";
    const QString typed = "Wv9%Jy";
    fx::appTestSession()->storeCredentials("alice", stored.toStdString());
    fx::GeneralPaneWindow window;
    auto* field = window.find<QLineEdit>("passwordField");
    QCOMPARE(field->text(), stored);
    window.type("passwordField", typed);
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClicks(field, typed.right(1));
    QTest::keyClick(field, Qt::Key_Tab);
    TWKeychainSecrets::finishPendingWork();
    QCOMPARE(fx::keyringPassword("alice"), std::optional<std::string>(typed.toStdString()));
    const size_t beforeActivation = heard().size();
    QVERIFY(window.activateAgain());
    QVERIFY(window.activateAgain());
    QTRY_VERIFY(fx::everythingPostedHasArrived());
    TWKeychainSecrets::finishPendingWork();
    QCoreApplication::processEvents();

    size_t fieldEvents = 0, fieldTextEvents = 0, afterActivation = 0;
    for (size_t i = 0; i < heard().size(); ++i) {
      const HeardEvent& event = heard()[i];
      for (const QString& text : event.texts) {
        for (const QString& password : {stored, typed})
          QVERIFY2(!text.contains(password), qPrintable("an event carried the password: " + text));
        if (event.object != field) continue;
        for (const QString& password : {stored, typed})
          for (QChar c : password)
            QVERIFY2(!text.contains(c),
                     qPrintable(QString("the field's event %1 carried '%2'").arg(event.type).arg(c)));
      }
      if (event.object != field) continue;
      ++fieldEvents;
      if (event.type == QAccessible::TextInserted || event.type == QAccessible::TextRemoved ||
          event.type == QAccessible::TextUpdated) {
        ++fieldTextEvents;
        if (i >= beforeActivation) ++afterActivation;
      }
    }
    QVERIFY(fieldEvents > 0);
    QVERIFY(fieldTextEvents >= size_t(typed.size()));  // one per key, as bullets
    QCOMPARE(afterActivation, size_t(0));              // an unchanged field is not filled again
  }
};

TW_APP_TEST_MAIN(AccessibilityTest)
#include "accessibility_test.moc"
