#include "platform/DistributedNotificationCenter.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include <gio/gio.h>

#include "platform/sync/CondVar.h"
#include "platform/sync/Mutex.h"

namespace Tarnwick {

namespace {

constexpr std::chrono::seconds kConnectTimeout(5);

void deliver(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
             gpointer data) {
  // Anyone on the bus may send this signal: accept only the agreed shape.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sbs)"))) return;
  const gchar* name = nullptr;
  gboolean hasObject = FALSE;
  const gchar* object = nullptr;
  g_variant_get(parameters, "(&sb&s)", &name, &hasObject, &object);
  auto& observer = *static_cast<DistributedNotificationCenter::Observer*>(data);
  observer(name, hasObject ? std::optional<std::string>(object) : std::nullopt);
}

void destroyObserver(gpointer data) { delete static_cast<DistributedNotificationCenter::Observer*>(data); }

// One flush and the wait for it. GDBus finishes a flush only once the bus has
// taken every byte, whatever the cancellable says; a waiter that gives up
// leaves this behind for a completion that may never come.
struct FlushWait {
  bool done = false;
  bool timedOut = false;
  bool abandoned = false;
};

void flushDone(GObject* source, GAsyncResult* result, gpointer data) {
  g_dbus_connection_flush_finish(G_DBUS_CONNECTION(source), result, nullptr);
  auto* wait = static_cast<FlushWait*>(data);
  if (wait->abandoned)
    delete wait;
  else
    wait->done = true;
}

gboolean flushTimedOut(gpointer data) {
  static_cast<FlushWait*>(data)->timedOut = true;
  return G_SOURCE_REMOVE;
}

}  // namespace

DistributedNotificationCenter& DistributedNotificationCenter::defaultCenter() {
  static DistributedNotificationCenter* center = new DistributedNotificationCenter;  // lives to the end
  return *center;
}

void DistributedNotificationCenter::connectOnce(std::chrono::milliseconds timeout) {
  std::call_once(_connectOnce, [this, timeout] {
    GError* error = nullptr;
    // A bus that accepts the connection and then never answers would hold
    // the caller (the service's start-up) for ever: give up after a while.
    GCancellable* cancellable = g_cancellable_new();
    struct {
      Mutex mutex;
      CondVar connected;
      bool done GUARDED_BY(mutex) = false;
    } handshake;
    std::thread watchdog([&] {
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      MutexLock lock(handshake.mutex);
      while (!handshake.done && handshake.connected.waitUntil(handshake.mutex, deadline)) {
      }
      if (!handshake.done) g_cancellable_cancel(cancellable);
    });
    _connection = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &error);
    {
      MutexLock lock(handshake.mutex);
      handshake.done = true;
    }
    handshake.connected.notifyAll();
    watchdog.join();
    g_object_unref(cancellable);
    if (!_connection) {
      std::fprintf(stderr, "Tarnwick: no D-Bus session bus (%s); working without notifications and commands.\n",
                   error ? error->message : "unknown error");
      g_clear_error(&error);
      return;
    }
    // A lost bus must not end the process.
    g_dbus_connection_set_exit_on_close(_connection, FALSE);
  });
}

bool DistributedNotificationCenter::isConnected() { return connection() != nullptr; }

bool DistributedNotificationCenter::connectWithin(std::chrono::milliseconds timeout) {
  connectOnce(timeout);
  return _connection != nullptr;
}

GDBusConnection* DistributedNotificationCenter::connection() {
  connectOnce(kConnectTimeout);
  return _connection;
}

unsigned DistributedNotificationCenter::addObserver(const std::string& name, Observer observer) {
  GDBusConnection* bus = connection();
  if (!bus || !g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) return 0;
  return g_dbus_connection_signal_subscribe(bus, nullptr, kNotificationInterface, kNotificationMember,
                                            kNotificationObjectPath, name.c_str(), G_DBUS_SIGNAL_FLAGS_NONE, deliver,
                                            new Observer(std::move(observer)), destroyObserver);
}

void DistributedNotificationCenter::removeObserver(unsigned token) {
  if (token != 0 && _connection) g_dbus_connection_signal_unsubscribe(_connection, token);
}

void DistributedNotificationCenter::post(const std::string& name, const std::optional<std::string>& object) {
  GDBusConnection* bus = connection();
  if (!bus) return;
  auto valid = [](const std::string& text) {
    return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) == TRUE;
  };
  if (!valid(name)) return;
  const bool hasObject = object && valid(*object);
  GError* error = nullptr;
  // Queued to GDBus's own thread: the caller never waits for the bus.
  if (!g_dbus_connection_emit_signal(
          bus, nullptr, kNotificationObjectPath, kNotificationInterface, kNotificationMember,
          g_variant_new("(sbs)", name.c_str(), hasObject ? TRUE : FALSE, hasObject ? object->c_str() : ""), &error)) {
    // A lost bus fails every post: say so once, not once per post.
    if (!_postFailing.exchange(true))
      std::fprintf(stderr, "Tarnwick: could not send notification %s: %s\n", name.c_str(), error->message);
    g_clear_error(&error);
  } else {
    _postFailing = false;
  }
}

void DistributedNotificationCenter::flush(unsigned timeoutMs) {
  if (!_connection) return;
  // A private context, so that only the flush runs while we wait for it.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  auto* wait = new FlushWait;
  g_dbus_connection_flush(_connection, nullptr, flushDone, wait);
  GSource* timeout = g_timeout_source_new(timeoutMs);
  g_source_set_callback(timeout, flushTimedOut, wait, nullptr);
  g_source_attach(timeout, context);
  while (!wait->done && !wait->timedOut) g_main_context_iteration(context, TRUE);
  g_source_destroy(timeout);
  g_source_unref(timeout);
  if (wait->done)
    delete wait;
  else
    wait->abandoned = true;
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

}  // namespace Tarnwick
