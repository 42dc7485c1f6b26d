#include "app/TWBundleInfo.h"

#if !defined(TARNWICK_SHORT_VERSION) || !defined(TARNWICK_BUILD_NUMBER) || !defined(TARNWICK_COPYRIGHT)
#error "the version and copyright come from the build"
#endif

namespace Tarnwick {

const char* TWBundleInfo::shortVersion() { return TARNWICK_SHORT_VERSION; }
const char* TWBundleInfo::bundleVersion() { return TARNWICK_BUILD_NUMBER; }
const char* TWBundleInfo::copyright() { return TARNWICK_COPYRIGHT; }

QIcon TWBundleInfo::icon() {
  QIcon icon;
  for (int size : {16, 32, 48, 64, 128, 256})
    icon.addFile(QStringLiteral(":/icons/org.tarnwick.Tarnwick-%1.png").arg(size), QSize(size, size));
  return icon;
}

}  // namespace Tarnwick
