/*
 * Claims names on the session bus and looks up the process behind a name, through blocking calls
 * to the bus daemon's own methods. Both functions go through callBus, which borrows the connection
 * of DistributedNotificationCenter and returns a reply that the caller must unref. claimBusName
 * maps the daemon's numeric answer to a BusNameClaim, while busNameOwnerProcessId turns every
 * failed call into an empty result.
 */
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
    // g_variant_new gives a floating reference that the call below would consume. No call is made
    // here, so it is sunk and dropped, or it would leak.
    if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
    if (problem) *problem = "no session bus";
    return nullptr;
  }
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, parameters,
                                                G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                nullptr, &error);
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

}  // namespace Tarnwick
