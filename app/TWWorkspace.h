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
  // Shows `path` selected in the file manager (org.freedesktop.FileManager1),
  // or opens its folder when no file manager answers on the bus.
  static void revealInFileViewer(const QString& path);
};

}  // namespace Tarnwick
