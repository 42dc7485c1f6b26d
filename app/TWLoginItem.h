// The service as a login item: an XDG autostart entry
// ${XDG_CONFIG_HOME:-$HOME/.config}/autostart/org.tarnwick.Tarnwick.service.desktop
// whose Exec is the embedded service's absolute path. Enabled means the file
// exists with neither Hidden=true nor X-GNOME-Autostart-enabled=false.
#pragma once

#include <optional>
#include <string>

namespace Tarnwick {

class TWLoginItem {
 public:
  // The entry's path; nothing without XDG_CONFIG_HOME and HOME.
  static std::optional<std::string> entryPath();
  static bool isEnabled();
  // Writes (atomically) or removes the entry for `executable`. Returns the
  // problem, empty on success.
  static std::string setEnabled(bool enabled, const std::string& executable);

  // `path` as one argument of a desktop entry's Exec key: quoted when it
  // holds a reserved character, then escaped as a string value.
  static std::string execArgument(const std::string& path);
};

}  // namespace Tarnwick
