#include "shared/TarnwickModel.h"

#include "platform/DefaultsSuite.h"
#include "platform/GroupContainer.h"
#include "shared/Constants.h"

namespace Tarnwick {

void TWTarnwickModel::registerAppGroupDefaults() {
  DefaultsSuite suite = DefaultsSuite::applicationGroupSuite();
  registerAppGroupDefaults(suite);
}

void TWTarnwickModel::registerAppGroupDefaults(DefaultsSuite& suite) {
  suite.registerDefaults({
      {kLocalPortKey, DefaultsValue(int64_t{8079})},
      {kRemotePortKey, DefaultsValue(int64_t{8080})},
      {kAllowBasicMethodKey, DefaultsValue(true)},
      {kKeepErrorLogKey, DefaultsValue(true)},
  });
}

std::optional<std::string> TWTarnwickModel::errorLogFilePath() {
  return GroupContainer::filePath("Library/Logs/Tarnwick/error.log");
}

}  // namespace Tarnwick
