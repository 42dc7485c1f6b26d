// The settings window as a screen reader hears it, through the events and
// texts that Qt hands to the accessibility bus (an update handler installed
// before the first window, so it hears what the bus would): the password
// never leaves in an event or an accessible text; the status is reachable
// from Start/Stop and heard once per change; a field's problem is said
// beside it and after its name; the About window is a dialog, alerts close
// with Escape, and a local PAC file can be chosen from the keyboard.
#include "tests/app/PaneWindow.h"  // first: see AppTest.h

#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>
#include <QAccessible>
#include <QCheckBox>
#include <QLineEdit>
#include <QTemporaryDir>
#include <filesystem>

#include <QFileDialog>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <QToolButton>
#include <cmath>

#include "app/TWAboutWindowController.h"
#include "app/TWKeychainSecrets.h"
#include "app/TWPortField.h"
#include "app/TWServiceControl.h"
#include "app/TWStyle.h"
#include "platform/GroupContainer.h"
#include "platform/Identity.h"
#include "platform/Keychain.h"
#include "platform/RunningService.h"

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

// The contrast ratio of two colours, as WCAG defines it (1 to 21).
double contrast(QColor a, QColor b) {
  auto luminance = [](QColor c) {
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The strongest contrast between the window and the edge of an unchecked
// box drawn by `style` in a dark palette.
double uncheckedBoxEdgeContrast(QStyle* style) {
  QPalette dark;
  dark.setColor(QPalette::Window, QColor(49, 49, 49));
  dark.setColor(QPalette::WindowText, QColor(230, 230, 230));
  dark.setColor(QPalette::Base, QColor(36, 36, 36));
  dark.setColor(QPalette::Button, QColor(53, 53, 53));
  QStyleOptionButton option;
  option.rect = QRect(0, 0, 40, 40);
  option.palette = dark;
  option.state = QStyle::State_Enabled | QStyle::State_Off;
  const QRect indicator = style->subElementRect(QStyle::SE_CheckBoxIndicator, &option);
  option.rect = indicator;
  QImage image(40, 40, QImage::Format_RGB32);
  image.fill(dark.color(QPalette::Window));
  QPainter painter(&image);
  style->drawPrimitive(QStyle::PE_IndicatorCheckBox, &option, &painter);
  painter.end();
  double best = 1;
  for (int x = indicator.left(); x <= indicator.right(); ++x)
    for (int y = indicator.top(); y <= indicator.bottom(); ++y)
      best = std::max(best, contrast(image.pixelColor(x, y), dark.color(QPalette::Window)));
  return best;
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

  // A refused Tab keeps the focus in the port field, without a trip to
  // the next field and back; the reason is beside it and its description.
  void aPortThatCannotBeTakenKeepsTheFocusAndSaysWhy() {
    fx::GeneralPaneWindow window;
    auto* port = window.find<TWPortField>("localPortField");
    window.type("localPortField", "80a");
    heard().clear();
    QTest::keyClick(port, Qt::Key_Tab);
    QVERIFY(port->hasFocus());
    for (const HeardEvent& event : heard())
      QVERIFY2(event.type != QAccessible::Focus || event.object == port, qPrintable(event.object->objectName()));
    const QString problem = TWText::text("SettingsPage_Port_invalid_tooltip");
    QCOMPARE(port->accessibleDescription(), problem);
    QCOMPARE(QAccessible::queryAccessibleInterface(port)->text(QAccessible::Description), problem);
    QVERIFY(window.find<QLabel>("localPortProblemLabel")->isVisible());
    window.type("localPortField", "8080");
    QTest::keyClick(port, Qt::Key_Tab);
    QVERIFY(!port->hasFocus());
    QVERIFY(!window.find<QLabel>("localPortProblemLabel")->isVisible());
    QCOMPARE(port->accessibleDescription(), QString());
  }

  // What the Secret Service says, as the user needs to hear it.
  void keyringProblemsInPlainWords_data() {
    QTest::addColumn<QString>("problem");
    QTest::addColumn<QString>("key");
    QTest::newRow("no collection") << "Object does not exist at path /org/freedesktop/secrets/collection/login"
                                   << "SettingsPage_Keyring_NoCollection";
    QTest::newRow("no keyring") << "The name org.freedesktop.secrets was not provided by any .service files"
                                << "SettingsPage_Keyring_NotRunning";
    QTest::newRow("locked") << "Cannot create an item in a locked collection"
                            << "SettingsPage_Keyring_Locked";
  }
  void keyringProblemsInPlainWords() {
    QFETCH(QString, problem);
    QFETCH(QString, key);
    const QString text = TWKeychainSecrets::problemText(problem.toStdString());
    QCOMPARE(text, TWText::text(key.toUtf8().constData()));
    QVERIFY(!text.contains("/org/freedesktop"));
    QVERIFY(TWKeychainSecrets::problemText("odd").contains("odd"));  // an unknown one keeps its words
  }

  // Beside the credential fields and in their descriptions.
  void aKeyringThatCannotStoreIsExplainedAtTheFields() {
    fx::GeneralPaneWindow window;
    QVERIFY(fx::appTestSession()->lockKeyring());
    window.typeAndLeave("usernameField", "carol");
    auto* problem = window.find<QLabel>("credentialsProblemLabel");
    QTRY_VERIFY_WITH_TIMEOUT(problem->isVisible(), 20000);
    QVERIFY(!problem->text().contains("/org/freedesktop"));
    QCOMPARE(window.find<QLineEdit>("usernameField")->accessibleDescription(), problem->text());
    QCOMPARE(window.find<QLineEdit>("passwordField")->accessibleDescription(), problem->text());
  }

  void theAboutWindowIsADialog() {
    TWAboutWindowController about;
    about.showWindow();
    QCOMPARE(QAccessible::queryAccessibleInterface(about.window())->role(), QAccessible::Dialog);
  }

  // The explanation of a PAC file outside the folder closes with Escape;
  // Choose... takes a file as a drop of it, through the same checks.
  void aPACFileChosenFromTheKeyboard() {
    fx::GeneralPaneWindow window;
    QTest::mouseClick(window.find<QCheckBox>("usePACCheckBox"), Qt::LeftButton);
    auto* choose = window.find<QPushButton>("choosePACFileButton");
    choose->setFocus(Qt::TabFocusReason);
    QTest::keyClick(choose, Qt::Key_Space);
    QFileDialog* dialog = nullptr;
    QTRY_VERIFY((dialog = window.window()->findChild<QFileDialog*>("choosePACFileDialog")));
    QCOMPARE(QDir(dialog->directory()).canonicalPath(),
             QDir(QString::fromStdString(*GroupContainer::path())).canonicalPath());
    QTemporaryDir outside;
    const QString file = outside.filePath("proxy.pac");
    QFile(file).open(QIODevice::WriteOnly);
    dialog->selectFile(file);
    static_cast<QDialog*>(dialog)->accept();  // its Open button
    auto* icon = window.find<QToolButton>("pacErrorIcon");
    QTRY_VERIFY(icon->isVisible());
    QCOMPARE(window.find<QLineEdit>("pacURLTextField")->text(), QUrl::fromLocalFile(file).toString());
    QTRY_COMPARE(fx::storedDefault(kProxyAutoConfigurationURLKey),
                 std::optional<DefaultsValue>(QUrl::fromLocalFile(file).toString().toStdString()));
    QTest::mouseClick(icon, Qt::LeftButton);
    QMessageBox* sheet = nullptr;
    QTRY_VERIFY((sheet = window.window()->findChild<QMessageBox*>("pacExplanationSheet")));
    QTest::keyClick(sheet, Qt::Key_Escape);
    QTRY_VERIFY(!window.window()->findChild<QMessageBox*>("pacExplanationSheet"));
  }

  // In a dark palette an unchecked box stands out from the window as a
  // control must (3:1), where the desktop's own style leaves it all but
  // invisible.
  void uncheckedBoxesShowInADarkPalette() {
    TWMainWindowController controller;  // the window's style
    QVERIFY(qobject_cast<TWStyle*>(QApplication::style()));
    const double ours = uncheckedBoxEdgeContrast(QApplication::style());
    QVERIFY2(ours >= 3.0, qPrintable(QString::number(ours)));
    std::unique_ptr<QStyle> plain(QStyleFactory::create("Fusion"));
    const double fusion = uncheckedBoxEdgeContrast(plain.get());
    QVERIFY2(fusion < 3.0, qPrintable(QString::number(fusion)));  // what this mends
  }

  // The status as Start/Stop's description; an update that changes nothing
  // sends nothing, a change of status is heard once. Last: this process
  // then owns the service's bus name.
  void theStatusIsHeardFromTheButtonOncePerChange() {
    fx::GeneralPaneWindow window;
    TWServiceControl* control = window.pane->serviceControl();
    auto* button = window.find<QPushButton>("startStopButton");
    QCOMPARE(button->accessibleDescription(), TWText::text("SettingsPage_ServiceStatusText_NotRunning"));
    heard().clear();
    for (int i = 0; i < 3; ++i) control->updateServiceStatus();
    auto changes = [&] {
      size_t count = 0;
      for (const HeardEvent& event : heard())
        if (event.type == QAccessible::NameChanged || event.type == QAccessible::DescriptionChanged) ++count;
      return count;
    };
    QCOMPARE(changes(), size_t(0));
    QCOMPARE(claimBusName(kServiceBundleIdentifier), BusNameClaim::Owned);
    QTRY_VERIFY(control->serviceRunning());
    for (int i = 0; i < 3; ++i) control->updateServiceStatus();
    size_t descriptions = 0;
    for (const HeardEvent& event : heard())
      if (event.type == QAccessible::DescriptionChanged && event.object == button) ++descriptions;
    QCOMPARE(descriptions, size_t(1));
    QVERIFY(button->accessibleDescription().startsWith(TWText::text("SettingsPage_ServiceStatusText_Running")));
  }
};

TW_APP_TEST_MAIN(AccessibilityTest)
#include "accessibility_test.moc"
