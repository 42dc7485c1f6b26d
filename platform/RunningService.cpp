#include "platform/RunningService.h"

#include <gio/gio.h>

#include "platform/DistributedNotificationCenter.h"

namespace Tarnwick {

namespace {

constexpr int kCallTimeoutMs = 5000;

// One call to the bus itself; nullptr (and `problem` filled) on failure.
GVariant* callBus(const char* method, GVariant* parameters, const char* replyType, std::string* problem) {
  GDBusConnection* bus = DistributedNotificationCenter::defaultCenter().connection();
  if (!bus) {
    if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
    if (problem) *problem = "no session bus";
    return nullptr;
  }
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, parameters, G_VARIANT_TYPE(replyType),
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!reply) {
    if (problem) *problem = error ? error->message : "unknown error";
    g_clear_error(&error);
  }
  return reply;
}

}  // namespace

BusNameClaim claimBusName(const std::string& name, std::string* problem) {
  // Checked ahead of callBus, whose nullptr does not tell a missing bus from a refused call; this
  // keeps NoBus apart from Failed.
  if (!DistributedNotificationCenter::defaultCenter().isConnected()) {
    if (problem) *problem = "no session bus";
    return BusNameClaim::NoBus;
  }
  constexpr guint32 kDoNotQueue = 0x4;
  GVariant* reply = callBus("RequestName", g_variant_new("(su)", name.c_str(), kDoNotQueue), "(u)", problem);
  if (!reply) return BusNameClaim::Failed;
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  constexpr guint32 kPrimaryOwner = 1, kAlreadyOwner = 4, kExists = 3;
  // Claiming a name that this connection already holds also counts as Owned, so a repeated claim
  // succeeds.
  if (answer == kPrimaryOwner || answer == kAlreadyOwner) return BusNameClaim::Owned;
  if (answer == kExists) return BusNameClaim::Taken;
  if (problem) *problem = "unexpected answer " + std::to_string(answer);
  return BusNameClaim::Failed;
}

std::optional<uint32_t> busNameOwnerProcessId(const std::string& name) {
  GVariant* reply = callBus("GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)", nullptr);
  if (!reply) return std::nullopt;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return pid;
}

// Shared by the watch and the callbacks it has outstanding: a callback that
// comes after the watch has gone finds `changed` empty.
struct BusNameWatch::State {
  Changed changed;
  GCancellable* ownerQuery = nullptr;  // the process-id question in flight
};

namespace {

using WatchState = std::shared_ptr<BusNameWatch::State>;

void cancelOwnerQuery(BusNameWatch::State& state) {
  if (!state.ownerQuery) return;
  g_cancellable_cancel(state.ownerQuery);
  g_object_unref(state.ownerQuery);
  state.ownerQuery = nullptr;
}

void ownerProcessIdArrived(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<WatchState> held(static_cast<WatchState*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  g_clear_error(&error);
  std::optional<uint32_t> pid;
  if (reply) {
    guint32 value = 0;
    g_variant_get(reply, "(u)", &value);
    g_variant_unref(reply);
    pid = value;
  }
  BusNameWatch::State& state = **held;
  if (cancelled || !state.changed) return;  // a newer owner, or the watch has gone
  g_clear_object(&state.ownerQuery);
  state.changed(pid);
}

void nameAppeared(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer data) {
  auto& state = *static_cast<WatchState*>(data);
  cancelOwnerQuery(*state);
  state->ownerQuery = g_cancellable_new();
  // Asked of the owner's unique name: the answer is about this owner even
  // if the well-known name moves on meanwhile.
  g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", g_variant_new("(s)", owner), G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, state->ownerQuery, ownerProcessIdArrived,
                         new WatchState(state));
}

void nameVanished(GDBusConnection*, const gchar*, gpointer data) {
  auto& state = *static_cast<WatchState*>(data);
  cancelOwnerQuery(*state);
  if (state->changed) state->changed(std::nullopt);
}

void releaseWatchState(gpointer data) { delete static_cast<WatchState*>(data); }

}  // namespace

BusNameWatch::BusNameWatch(const std::string& name, Changed changed) : _state(std::make_shared<State>()) {
  _state->changed = std::move(changed);
  GDBusConnection* bus = DistributedNotificationCenter::defaultCenter().connection();
  if (!bus) return;
  _watchId = g_bus_watch_name_on_connection(bus, name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nameAppeared,
                                            nameVanished, new WatchState(_state), releaseWatchState);
}

BusNameWatch::~BusNameWatch() {
  _state->changed = nullptr;
  cancelOwnerQuery(*_state);
  if (_watchId) g_bus_unwatch_name(_watchId);
}

}  // namespace Tarnwick
