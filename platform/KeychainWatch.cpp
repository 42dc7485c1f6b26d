#include "platform/KeychainWatch.h"

#include <gio/gio.h>

#include <string_view>

#include "platform/DistributedNotificationCenter.h"

namespace Tarnwick {

namespace {

void itemSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member, GVariant*,
                gpointer data) {
  const std::string_view name(member);
  if (name == "ItemCreated" || name == "ItemChanged" || name == "ItemDeleted")
    (*static_cast<std::function<void()>*>(data))();
}

}  // namespace

KeychainWatch::KeychainWatch(std::function<void()> changed) : _changed(std::move(changed)) {
  GDBusConnection* bus = DistributedNotificationCenter::defaultCenter().connection();
  if (!bus) return;
  // From the owner of the Secret Service's name only: another program may
  // send these signals too, and a read is all they could cause.
  _subscription = g_dbus_connection_signal_subscribe(bus, "org.freedesktop.secrets",
                                                     "org.freedesktop.Secret.Collection", nullptr, nullptr, nullptr,
                                                     G_DBUS_SIGNAL_FLAGS_NONE, itemSignal, &_changed, nullptr);
}

KeychainWatch::~KeychainWatch() {
  GDBusConnection* bus = DistributedNotificationCenter::defaultCenter().connection();
  if (_subscription && bus) g_dbus_connection_signal_unsubscribe(bus, _subscription);
}

}  // namespace Tarnwick
