// The one set of value rules for the settings keys, as the service, the
// import and the port fields apply them.
#include <gtest/gtest.h>

#include "shared/SettingsValues.h"

namespace Tarnwick {
namespace {

TEST(SettingsValues, OneRulePerKind) {
  struct Case {
    const char* key;
    DefaultsValue value;
    std::optional<std::string> problem;
  } cases[] = {
      {"LocalPort", int64_t{1}, std::nullopt},
      {"LocalPort", int64_t{65535}, std::nullopt},
      {"LocalPort", 8080.0, std::nullopt},
      {"RemotePort", std::string(" 3128 "), std::nullopt},
      {"LocalPort", int64_t{0}, "no port from 1 to 65535"},
      {"LocalPort", int64_t{65536}, "no port from 1 to 65535"},
      {"LocalPort", int64_t{-1}, "no port from 1 to 65535"},
      {"LocalPort", int64_t{4294975375}, "no port from 1 to 65535"},  // 8079 in the low 32 bits
      {"LocalPort", 8080.5, "no port from 1 to 65535"},
      {"LocalPort", 18446744073709551617.0, "no port from 1 to 65535"},
      {"LocalPort", std::string("x"), "no port from 1 to 65535"},
      {"LocalPort", std::string("80a"), "no port from 1 to 65535"},
      {"LocalPort", std::string(""), "no port from 1 to 65535"},
      {"LocalPort", std::string("99999999999999999999999"), "no port from 1 to 65535"},
      {"RemotePort", true, "no port from 1 to 65535"},
      {"RemoteHost", std::string(""), std::nullopt},
      {"RemoteHost", int64_t{5}, "no text"},
      {"NTLMWorkstation", false, "no text"},
      {"UseProxyAutoConfiguration", true, std::nullopt},
      {"UseProxyAutoConfiguration", int64_t{0}, std::nullopt},
      {"KeepErrorLog", std::string("YES"), std::nullopt},
      {"KeepErrorLog", std::string(" no"), std::nullopt},
      {"KeepErrorLog", std::string("-00"), std::nullopt},
      {"AllowBasicMethod", std::string("maybe"), "no boolean"},
      {"AllowBasicMethod", std::string(""), "no boolean"},
      {"SomeKeyNobodyUses", int64_t{70000}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.value.index()));
    EXPECT_EQ(settingValueProblem(c.key, c.value), c.problem);
  }
  EXPECT_EQ(settingPort(std::string("0009000")), 9000);
  EXPECT_EQ(settingKind("RemotePort"), TWSettingKind::Port);
  EXPECT_EQ(settingKind("SetUsername"), std::nullopt);
}

}  // namespace
}  // namespace Tarnwick
