#include "app/TWSettingsFileWatcher.h"

#include <QFileInfo>

#include "platform/GroupContainer.h"

namespace Tarnwick {

TWSettingsFileWatcher::TWSettingsFileWatcher(const std::string& filePath, QObject* parent)
    : QObject(parent), _filePath(QString::fromStdString(filePath)) {
  if (_filePath.isEmpty()) return;
  // The folder the first write would make, so that it can be watched before.
  const QString folder = QFileInfo(_filePath).absolutePath();
  GroupContainer::makeDirectories(folder.toStdString(), 0700);
  _watcher.addPath(folder);
  watchFile();
  _burst.setSingleShot(true);
  _burst.setInterval(20);
  connect(&_burst, &QTimer::timeout, this, [this] {
    watchFile();
    emit fileChanged();
  });
  connect(&_watcher, &QFileSystemWatcher::directoryChanged, &_burst, qOverload<>(&QTimer::start));
  connect(&_watcher, &QFileSystemWatcher::fileChanged, &_burst, qOverload<>(&QTimer::start));
}

// A replaced file is a new one to the watcher.
void TWSettingsFileWatcher::watchFile() {
  if (!_watcher.files().contains(_filePath) && QFileInfo::exists(_filePath)) _watcher.addPath(_filePath);
}

}  // namespace Tarnwick
