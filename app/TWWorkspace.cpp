// GLib first: its headers use "signals" as a name, which Qt makes a keyword.
#include <gio/gio.h>

#include "app/TWWorkspace.h"

#include <QDesktopServices>
#include <QFileInfo>

#include "platform/DistributedNotificationCenter.h"

namespace Tarnwick {

namespace {
// An empty function means that no recorder is set; both actions test for that before they touch
// the desktop.
TWWorkspace::Recorder& recorder() {
  static TWWorkspace::Recorder r;
  return r;
}
}  // namespace

void TWWorkspace::setRecorder(Recorder r) { recorder() = std::move(r); }

void TWWorkspace::openURL(const QUrl& url) {
  if (recorder()) return recorder()("open", url.toString());
  QDesktopServices::openUrl(url);
}

void TWWorkspace::revealInFileViewer(const QString& path) {
  if (recorder()) return recorder()("reveal", path);
  const QString uri = QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
  if (GDBusConnection* bus = DistributedNotificationCenter::defaultCenter().connection()) {
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri.toUtf8().constData());
    GError* error = nullptr;
    // Blocks the caller for up to 3000 ms. g_variant_new uses up the builder and the call takes
    // the floating tuple, so only the reply is released here.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
    if (reply) {
      g_variant_unref(reply);
      return;
    }
    // Any failed call, a timeout included, falls through to opening the folder.
    g_clear_error(&error);
  }
  QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

}  // namespace Tarnwick
