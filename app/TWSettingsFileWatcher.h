// Tells when someone changes the shared settings file: an import, the
// service's tools, a person's editor or another pane. The file is replaced
// by a rename at every write, so its folder is watched as well as the file.
// A burst of changes (a temporary file, the rename) is told once.
#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QTimer>
#include <string>

namespace Tarnwick {

class TWSettingsFileWatcher : public QObject {
  Q_OBJECT

 public:
  // `filePath`: the settings file; nothing is watched for an empty path.
  explicit TWSettingsFileWatcher(const std::string& filePath, QObject* parent = nullptr);

 signals:
  void fileChanged();

 private:
  void watchFile();

  QString _filePath;
  QFileSystemWatcher _watcher;
  QTimer _burst;
};

}  // namespace Tarnwick
