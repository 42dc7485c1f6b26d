// The folder that the service and the settings application share:
// ${XDG_DATA_HOME:-$HOME/.local/share}/<application-group identifier>.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace Tarnwick {

class GroupContainer {
 public:
  // The container's path (no trailing slash), created with mode 0700 when it
  // does not exist yet. Nothing when neither XDG_DATA_HOME nor HOME is set
  // (empty counts as unset) or when the folder cannot be created.
  static std::optional<std::string> path();

  // `relative` resolved under the container ("Library/Logs/Tarnwick/error.log");
  // nothing without a container. Creates nothing below the container.
  static std::optional<std::string> filePath(std::string_view relative);

  // Creates `directory` and its missing parents with `mode`; true when it
  // exists as a folder afterwards. Existing folders keep their mode.
  static bool makeDirectories(const std::string& directory, mode_t mode = 0700);
};

}  // namespace Tarnwick
