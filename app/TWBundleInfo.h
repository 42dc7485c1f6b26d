// What the build says about this program: its version, build number and
// copyright (the same values the service is built with).
#pragma once

namespace Tarnwick {

struct TWBundleInfo {
  static const char* shortVersion();   // "CFBundleShortVersionString"
  static const char* bundleVersion();  // "CFBundleVersion", the build number
  static const char* copyright();      // "NSHumanReadableCopyright"
};

}  // namespace Tarnwick
