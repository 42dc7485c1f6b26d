// What the status group of the general pane shows about the service.
#pragma once

#include <QString>
#include <optional>

#include "app/TWStatusImage.h"

namespace Tarnwick {

struct TWServiceStatus {
  bool running = false;
  TWStatusImage image = TWStatusImage::None;
  QString statusText;                   // running / not running
  QString startStopTitle;               // Stop while running, Start otherwise
  std::optional<QString> connectivity;  // the reported status; none while not running
  bool canControl = true;               // false without a session bus: nothing can be found or stopped
  QString problem;                      // why not, or what failed last; empty when nothing did
};

}  // namespace Tarnwick
