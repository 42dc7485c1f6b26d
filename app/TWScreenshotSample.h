// What the panes show in the screenshot mode (-TWTarnwickScreenshotMode N,
// N not 0) instead of the user's settings: fixed, clearly fictitious
// values. A pane handed a sample shows it and touches nothing: it reads and
// writes no settings, keyring or login item, posts nothing and controls no
// service.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>

#include "app/TWServiceStatus.h"

namespace Tarnwick {

struct TWScreenshotSample {
  // General pane.
  int64_t localPort = 8079;
  bool useProxyAutoConfiguration = false;
  QString proxyAutoConfigurationURLString;
  QString remoteHost;
  int64_t remotePort = 8080;
  std::optional<QString> remoteUsername, remotePassword;
  TWServiceStatus serviceStatus;
  bool loginItemEnabled = true;
  // Advanced authentication pane.
  bool allowBasicAuth = true;
  bool kestrelbayInstalled = true;
  // Bypass patterns pane.
  QString bypassPatterns;
  // Logging pane.
  bool keepErrorLog = true;

  // The sample of `mode`; nothing for 0, the user's own settings.
  // REQUIRES: the texts are installed.
  static std::optional<TWScreenshotSample> forMode(int64_t mode);
};

}  // namespace Tarnwick
