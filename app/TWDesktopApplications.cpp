// GLib first: its headers use "signals" as a name, which Qt makes a keyword.
#include <gio/gdesktopappinfo.h>

#include "app/TWDesktopApplications.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <memory>

namespace Tarnwick {

namespace {

TWDesktopApplications::Recorder& recorder() {
  static TWDesktopApplications::Recorder r;
  return r;
}

// Read from the environment on every call, so that an application installed
// or a data dir changed while the window is open counts at once.
QStringList dataDirs() {
  QStringList dirs;
  const QString home = qEnvironmentVariable("XDG_DATA_HOME");
  if (!home.isEmpty())
    dirs << home;
  else if (const QString user = qEnvironmentVariable("HOME"); !user.isEmpty())
    dirs << user + "/.local/share";
  QString system = qEnvironmentVariable("XDG_DATA_DIRS");
  if (system.isEmpty()) system = "/usr/local/share/:/usr/share/";
  for (const QString& dir : system.split(':', Qt::SkipEmptyParts)) dirs << dir;
  return dirs;
}

struct AppInfoDeleter {
  void operator()(GDesktopAppInfo* info) const { g_object_unref(info); }
};
using AppInfo = std::unique_ptr<GDesktopAppInfo, AppInfoDeleter>;

// The first entry file of `desktopId` decides, as for GIO: a hidden one in
// the user's folder removes the system's entry.
AppInfo loadApplication(const QString& desktopId, QString* path) {
  if (desktopId.isEmpty() || desktopId.contains('/')) return nullptr;
  for (const QString& dir : dataDirs()) {
    const QString file = QDir(dir).filePath("applications/" + desktopId);
    if (!QFileInfo(file).isFile()) continue;
    AppInfo info(g_desktop_app_info_new_from_filename(QFile::encodeName(file).constData()));
    if (!info || g_desktop_app_info_get_is_hidden(info.get())) return nullptr;
    if (path) *path = file;
    return info;
  }
  return nullptr;
}

}  // namespace

void TWDesktopApplications::setRecorder(Recorder r) { recorder() = std::move(r); }

std::optional<QString> TWDesktopApplications::applicationPath(const QString& desktopId) {
  QString path;
  if (!loadApplication(desktopId, &path)) return std::nullopt;
  return path;
}

bool TWDesktopApplications::launchApplication(const QString& desktopId) {
  AppInfo info = loadApplication(desktopId, nullptr);
  if (!info) return false;
  if (recorder()) {
    recorder()(desktopId);
    return true;
  }
  GError* error = nullptr;
  if (!g_app_info_launch(G_APP_INFO(info.get()), nullptr, nullptr, &error)) {
    qWarning("Tarnwick: cannot launch %s: %s", qPrintable(desktopId), error ? error->message : "unknown error");
    g_clear_error(&error);
  }
  return true;
}

}  // namespace Tarnwick
