// Desktop applications by their desktop entry id, as the workspace of the
// settings window sees them: an entry is looked for afresh on every call in
// the applications/ folders of the XDG data dirs (the user's first), and is
// launched the way GIO launches it (GDesktopAppInfo: the Exec line split
// into words and run directly, never through a shell). Tests set a recorder
// that receives what would be launched instead.
#pragma once

#include <QString>
#include <functional>
#include <optional>

namespace Tarnwick {

class TWDesktopApplications {
 public:
  using Recorder = std::function<void(const QString& desktopId)>;
  static void setRecorder(Recorder recorder);

  // The entry file of `desktopId` that a launch would use: the first one in
  // the data dirs, when GIO can launch it (an application, its TryExec
  // found) and it is not hidden. Nothing otherwise.
  static std::optional<QString> applicationPath(const QString& desktopId);

  // Launches the application of `desktopId`; false when there is no such
  // entry. A launch that fails otherwise is logged.
  static bool launchApplication(const QString& desktopId);
};

}  // namespace Tarnwick
