#include "app/TWBundleInfo.h"

#if !defined(TARNWICK_SHORT_VERSION) || !defined(TARNWICK_BUILD_NUMBER) || !defined(TARNWICK_COPYRIGHT)
#error "the version and copyright come from the build"
#endif

namespace Tarnwick {

const char* TWBundleInfo::shortVersion() { return TARNWICK_SHORT_VERSION; }
const char* TWBundleInfo::bundleVersion() { return TARNWICK_BUILD_NUMBER; }
const char* TWBundleInfo::copyright() { return TARNWICK_COPYRIGHT; }

}  // namespace Tarnwick
