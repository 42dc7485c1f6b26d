// GLib first: its headers use "signals" as a name, which Qt makes a keyword.
#include <gio/gio.h>

#include "app/TWWorkspace.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <functional>
#include <memory>

#include "platform/DistributedNotificationCenter.h"

namespace Tarnwick {

namespace {
TWWorkspace::Recorder& recorder() {
  static TWWorkspace::Recorder r;
  return r;
}

void openFolderOf(const QString& path) {
  QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

// The file manager's answer, to the caller's `done`.
void showItemsAnswered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::function<void(bool)>> done(static_cast<std::function<void(bool)>*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) g_variant_unref(reply);
  g_clear_error(&error);
  (*done)(reply != nullptr);
}
}  // namespace

void TWWorkspace::setRecorder(Recorder r) { recorder() = std::move(r); }

void TWWorkspace::openURL(const QUrl& url) {
  if (recorder()) return recorder()("open", url.toString());
  QDesktopServices::openUrl(url);
}

void TWWorkspace::revealInFileViewer(const QString& path, std::function<void(bool shown)> done) {
  if (!done)
    done = [path](bool shown) {
      if (!shown) openFolderOf(path);
    };
  if (recorder()) {
    recorder()("reveal", path);
    return done(true);
  }
  GDBusConnection* bus = DistributedNotificationCenter::defaultCenter().connection();
  if (!bus) return done(false);
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded).toUtf8().constData());
  // Asked without waiting: the window keeps answering while the bus does not.
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, showItemsAnswered,
                         new std::function<void(bool)>(std::move(done)));
}

}  // namespace Tarnwick
