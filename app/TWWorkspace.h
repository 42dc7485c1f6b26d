// Opening pages and revealing files with the desktop's programs. Tests set a
// recorder that receives what would be opened instead.
#pragma once

#include <QString>
#include <QUrl>
#include <functional>

namespace Tarnwick {

class TWWorkspace {
 public:
  // "open" with a URL, or "reveal" with a path.
  using Recorder = std::function<void(const QString& action, const QString& target)>;
  static void setRecorder(Recorder recorder);

  static void openURL(const QUrl& url);
  // Asks the file manager (org.freedesktop.FileManager1) to show `path`
  // selected, without waiting for the bus. `done` runs later on the main
  // loop with whether a file manager answered (with a recorder: at once,
  // true); without `done`, a path no file manager showed has its folder
  // opened instead.
  static void revealInFileViewer(const QString& path, std::function<void(bool shown)> done = {});
};

}  // namespace Tarnwick
