// What the build says about this program: its version, build number and
// copyright (the same values the service is built with), and its icon.
#pragma once

#include <QIcon>

namespace Tarnwick {

struct TWBundleInfo {
  static const char* shortVersion();   // "CFBundleShortVersionString"
  static const char* bundleVersion();  // "CFBundleVersion", the build number
  static const char* copyright();      // "NSHumanReadableCopyright"
  // The icon the desktop entry names (org.tarnwick.Tarnwick), from the
  // program's own resources, so that it shows before it is installed too.
  static QIcon icon();
};

}  // namespace Tarnwick
