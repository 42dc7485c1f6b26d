// The Password field of the real settings window as any program on the
// desktop's accessibility bus hears it: Tarnwick under Xvfb (the offscreen
// platform has no bridge to the bus), the session's own accessibility bus
// (at-spi-bus-launcher, whose registry also types and clicks through XTest),
// and a libatspi listener in this process, while a password is typed into
// the field and the window comes to the front again. A program of its own,
// since it starts a display and an accessibility bus for its session.
#include "tests/app/AppTest.h"  // first: see AppTest.h

#include <QProcess>
#include <memory>
#include <string>
#include <vector>

#include "platform/RunningService.h"

// GLib's headers name a field `signals`, one of Qt's keywords.
#pragma push_macro("signals")
#undef signals
#include <atspi/atspi.h>
#pragma pop_macro("signals")

#undef emit  // Qt's keyword macro; ServiceSession::emit sends with gdbus

using namespace Tarnwick;
namespace fx = Tarnwick::Testing;

namespace {

// Long enough for a busy machine; only a hang reaches it.
constexpr int kPatienceMs = 60000;

// What a screen reader listens to.
constexpr const char* kHeardTypes[] = {"object:text-changed",
                                       "object:text-caret-moved",
                                       "object:text-selection-changed",
                                       "object:text-attributes-changed",
                                       "object:property-change",
                                       "object:state-changed",
                                       "object:value-changed",
                                       "object:children-changed",
                                       "object:active-descendant-changed",
                                       "window:",
                                       "focus:"};

// Runs this process's loops (Qt's and GLib's default context, where libatspi
// reads the bus) until `condition` holds.
template <typename Condition>
bool waitFor(Condition condition) {
  QElapsedTimer clock;
  clock.start();
  while (!condition()) {
    if (clock.elapsed() > kPatienceMs) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    QTest::qWait(10);
  }
  return true;
}

// An X display of its own: Xvfb picks a free number and says which.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    _process.start("Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x800x24"});
    if (!_process.waitForStarted()) return;
    waitFor([this] { return _process.canReadLine() || _process.state() != QProcess::Running; });
    const QByteArray number = _process.readLine().trimmed();
    if (!number.isEmpty()) _name = ":" + QString::fromLatin1(number);
  }
  ~VirtualDisplay() {
    _process.terminate();
    _process.waitForFinished();
  }
  const QString& name() const { return _name; }  // empty when Xvfb did not start

 private:
  QProcess _process;
  QString _name;
};

// A program of the session on `display`, seen by Qt's bridge as a screen
// reader were running.
QProcessEnvironment desktopEnvironment(const QString& display) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("DISPLAY", display);
  environment.insert("QT_QPA_PLATFORM", "xcb");
  environment.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
  environment.insert("QT_ACCESSIBILITY", "1");
  return environment;
}

// The session's accessibility bus, as a desktop starts it: org.a11y.Bus on
// the session bus gives its address; its registry is started on demand.
class AccessibilityBus {
 public:
  explicit AccessibilityBus(const QString& display) {
    _process.setProcessEnvironment(desktopEnvironment(display));
    _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _process.start("/usr/libexec/at-spi-bus-launcher", {"--launch-immediately"});
    _running = _process.waitForStarted() && waitFor([this] {
                 return busNameOwnerProcessId("org.a11y.Bus").has_value() || _process.state() != QProcess::Running;
               }) &&
               _process.state() == QProcess::Running;
  }
  ~AccessibilityBus() {
    // The launcher stops its bus daemon, and the registry leaves with the bus.
    _process.terminate();
    _process.waitForFinished();
  }
  bool running() const { return _running; }

 private:
  QProcess _process;
  bool _running = false;
};

// The real settings window on `display`.
class SettingsWindow {
 public:
  explicit SettingsWindow(const QString& display) {
    _process.setProcessEnvironment(desktopEnvironment(display));
    _process.setProcessChannelMode(QProcess::ForwardedChannels);
    _process.start(TARNWICK_BINARY_DIR "/bin/Tarnwick", QStringList{});
    _process.waitForStarted();
  }
  ~SettingsWindow() {
    _process.kill();
    _process.waitForFinished();
  }
  qint64 pid() const { return _process.processId(); }

 private:
  QProcess _process;
};

// One event as the listener received it.
struct HeardEvent {
  std::string type;
  std::string sender;  // the application's bus name
  std::string source;  // the sender's bus name and object path
  std::string text;    // what it carried, when a text
};

std::string busNameOf(AtspiAccessible* accessible) {
  AtspiObject* object = ATSPI_OBJECT(accessible);
  return object->app && object->app->bus_name ? object->app->bus_name : "";
}

std::string identity(AtspiAccessible* accessible) { return busNameOf(accessible) + ATSPI_OBJECT(accessible)->path; }

std::vector<HeardEvent>& heard() {
  static std::vector<HeardEvent> events;
  return events;
}

void hear(AtspiEvent* event, void*) {
  HeardEvent seen{event->type ? event->type : "", event->source ? busNameOf(event->source) : "",
                  event->source ? identity(event->source) : "", ""};
  if (G_VALUE_HOLDS_STRING(&event->any_data) && g_value_get_string(&event->any_data))
    seen.text = g_value_get_string(&event->any_data);
  heard().push_back(std::move(seen));
  g_boxed_free(ATSPI_TYPE_EVENT, event);
}

// A listener for every type a screen reader listens to, in this process's
// connection to the accessibility bus.
class Listener {
 public:
  Listener() : _initialized(atspi_init() == 0), _listener(atspi_event_listener_new(hear, nullptr, nullptr)) {
    _registered = _initialized;
    for (const char* type : kHeardTypes)
      _registered = _registered && atspi_event_listener_register(_listener, type, nullptr);
  }
  ~Listener() {
    for (const char* type : kHeardTypes) atspi_event_listener_deregister(_listener, type, nullptr);
    g_object_unref(_listener);
    if (_initialized) atspi_exit();
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  bool registered() const { return _registered; }

 private:
  bool _initialized;
  AtspiEventListener* _listener;
  bool _registered = false;
};

struct Unref {
  void operator()(void* object) const { g_object_unref(object); }
};
using Accessible = std::unique_ptr<AtspiAccessible, Unref>;

// The application on the bus that `pid` runs.
Accessible applicationOf(qint64 pid) {
  Accessible desktop(atspi_get_desktop(0));
  const int count = atspi_accessible_get_child_count(desktop.get(), nullptr);
  for (int i = 0; i < count; ++i) {
    Accessible application(atspi_accessible_get_child_at_index(desktop.get(), i, nullptr));
    if (application && qint64(atspi_accessible_get_process_id(application.get(), nullptr)) == pid) return application;
  }
  return nullptr;
}

Accessible descendantWithRole(AtspiAccessible* accessible, AtspiRole role) {
  const int count = atspi_accessible_get_child_count(accessible, nullptr);
  for (int i = 0; i < count; ++i) {
    Accessible child(atspi_accessible_get_child_at_index(accessible, i, nullptr));
    if (!child) continue;
    if (atspi_accessible_get_role(child.get(), nullptr) == role) return child;
    if (Accessible found = descendantWithRole(child.get(), role)) return found;
  }
  return nullptr;
}

QString ownedText(gchar* text) {
  const QString copy = QString::fromUtf8(text ? text : "");
  g_free(text);
  return copy;
}

// The texts a screen reader reads from `field` itself.
QStringList textsOf(AtspiAccessible* field) {
  QStringList texts;
  texts << ownedText(atspi_accessible_get_name(field, nullptr))
        << ownedText(atspi_accessible_get_description(field, nullptr));
  AtspiText* text = atspi_accessible_get_text_iface(field);
  texts << ownedText(atspi_text_get_text(text, 0, -1, nullptr));
  g_object_unref(text);
  return texts;
}

int characterCount(AtspiAccessible* field) {
  AtspiText* text = atspi_accessible_get_text_iface(field);
  const int count = atspi_text_get_character_count(text, nullptr);
  g_object_unref(text);
  return count;
}

bool focused(AtspiAccessible* field) {
  AtspiStateSet* states = atspi_accessible_get_state_set(field);
  const bool has = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
  g_object_unref(states);
  return has;
}

// A click in the middle of `field`, through XTest: the window comes to the
// front and the field takes the focus, as with a mouse.
bool click(AtspiAccessible* field) {
  AtspiComponent* component = atspi_accessible_get_component_iface(field);
  AtspiRect* extents = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr);
  g_object_unref(component);
  if (!extents) return false;
  const bool sent = atspi_generate_mouse_event(extents->x + extents->width / 2, extents->y + extents->height / 2, "b1c",
                                               nullptr);
  g_free(extents);
  return sent;
}

// The events of `type` (or a subtype) from the object `source`, or from any
// object of the application `sender`.
size_t countOf(const std::string& type, const std::string& source, const std::string& sender = "") {
  size_t count = 0;
  for (const HeardEvent& event : heard())
    if (event.type.rfind(type, 0) == 0 && (source.empty() || event.source == source) &&
        (sender.empty() || event.sender == sender))
      ++count;
  return count;
}

QString leakIn(const QString& text, const QString& password) {
  for (QChar c : password)
    if (text.contains(c)) return QString("'%1' in \"%2\"").arg(c).arg(text);
  return QString();
}

}  // namespace

class AtspiPasswordTest : public QObject {
  Q_OBJECT

 private slots:
  void noCharacterOfThePasswordReachesTheBus() {
    // Letters and digits only, which XTest types on any keyboard map, and
    // none in the field's name ("Password:").
    const QString stored = "mbyghj", typed = "k9xz", stranger = "tvqj2";
    fx::appTestSession()->storeCredentials("alice", stored.toStdString());

    VirtualDisplay display;
    QVERIFY2(!display.name().isEmpty(), "Xvfb did not start");
    AccessibilityBus bus(display.name());
    QVERIFY2(bus.running(), "at-spi-bus-launcher did not take org.a11y.Bus");
    // Before the window starts: Qt's bridge sends only what someone listens to.
    Listener listener;
    QVERIFY2(listener.registered(), "the accessibility registry took no listener");

    SettingsWindow window(display.name());
    Accessible application, field;
    QVERIFY(waitFor([&] {
      if (!application) application = applicationOf(window.pid());
      if (application && !field) field = descendantWithRole(application.get(), ATSPI_ROLE_PASSWORD_TEXT);
      return field != nullptr;
    }));
    const std::string fieldId = identity(field.get());
    // The keyring's password is filled in.
    QVERIFY(waitFor([&] { return characterCount(field.get()) == stored.size(); }));

    // Typed in, key by key.
    QVERIFY(click(field.get()));
    QVERIFY(waitFor([&] { return focused(field.get()); }));
    const size_t insertsBefore = countOf("object:text-changed:insert", fieldId);
    QVERIFY(atspi_generate_keyboard_event(0, typed.toUtf8().constData(), ATSPI_KEY_STRING, nullptr));
    QVERIFY(waitFor(
        [&] { return countOf("object:text-changed:insert", fieldId) >= insertsBefore + size_t(typed.size()); }));
    QVERIFY(waitFor([&] { return characterCount(field.get()) == stored.size() + typed.size(); }));

    // Another window comes to the front, a newer password reaches the
    // keyring, and the settings window comes back to the front.
    const std::string sender = busNameOf(application.get());
    const size_t deactivations = countOf("window:deactivate", "", sender);
    {
      SettingsWindow other(display.name());
      QVERIFY(waitFor([&] { return countOf("window:deactivate", "", sender) > deactivations; }));
    }
    QVERIFY(waitFor([&] { return fx::keyringPassword("alice") == (stored + typed).toStdString(); }));
    fx::appTestSession()->storeCredentials("alice", stranger.toStdString());
    const size_t activations = countOf("window:activate", "", sender);
    QVERIFY(click(field.get()));
    QVERIFY(waitFor([&] { return countOf("window:activate", "", sender) > activations; }));
    QVERIFY(waitFor([&] { return characterCount(field.get()) == stranger.size(); }));

    QVERIFY(countOf("object:text-changed", fieldId) > size_t(typed.size()));  // it did listen
    const QString all = stored + typed + stranger;
    for (const HeardEvent& event : heard()) {
      const QString text = QString::fromStdString(event.text);
      if (event.source == fieldId)
        QVERIFY2(leakIn(text, all).isEmpty(),
                 qPrintable(QString::fromStdString(event.type) + ": " + leakIn(text, all)));
      for (const QString& password : {stored, typed, stranger})
        QVERIFY2(!text.contains(password), qPrintable(QString::fromStdString(event.type + " " + event.source)));
    }
    for (const QString& text : textsOf(field.get()))
      QVERIFY2(leakIn(text, all).isEmpty(), qPrintable(leakIn(text, all)));
  }
};

TW_APP_TEST_MAIN(AtspiPasswordTest)
#include "atspi_password_test.moc"
