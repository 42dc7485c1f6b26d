// The constant table and the shared model: registered defaults and the error log's place.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>

#include "platform/DefaultsSuite.h"
#include "platform/Identity.h"
#include "shared/Constants.h"
#include "shared/TarnwickModel.h"

namespace Tarnwick {
namespace {

TEST(SharedConstants, TableHoldsTheAgreedValues) {
  const std::string n = std::string(kSharedIdentifierPrefix) + ".distributed-notifications.";
  const std::vector<std::pair<std::string, std::string>> table = {
      {kStopNotification, n + "stop"},
      {kRestartNotification, n + "restart"},
      {kReloadSettingsNotification, n + "reload-settings"},
      {kRequestStatusNotification, n + "request-status"},
      {kStatusReportNotification, n + "status-report"},
      {kKeepPostingLatestRequestsNotification, n + "keep-posting-latest-requests"},
      {kLatestRequestsNotification, n + "latest-requests"},
      {kLocalPortKey, "LocalPort"},
      {kRemoteHostKey, "RemoteHost"},
      {kRemotePortKey, "RemotePort"},
      {kUseProxyAutoConfigurationKey, "UseProxyAutoConfiguration"},
      {kProxyAutoConfigurationURLKey, "ProxyAutoConfigurationURL"},
      {kKeychainServiceName, "Tarnwick (Remote Proxy Credentials)"},
      {kAllowBasicMethodKey, "AllowBasicMethod"},
      {kKerberosPrincipalKey, "KerberosPrincipal"},
      {kKerberosHostKey, "KerberosHost"},
      {kKerberosServiceKey, "KerberosService"},
      {kNTLMDomainKey, "NTLMDomain"},
      {kNTLMWorkstationKey, "NTLMWorkstation"},
      {kBypassPatternsKey, "BypassPatterns"},
      {kKeepErrorLogKey, "KeepErrorLog"},
      {kServerStatusKey, "ServerStatus"},
      {kLastSuccessfulAuthMethodKey, "LastSuccessfulAuthMethod"},
      {kLastExceptionTextKey, "LastExceptionText"},
      {kScreenshotModeKey, "TWTarnwickScreenshotMode"},
      {kSetUsernameKey, "SetUsername"},
      {kSetPasswordKey, "SetPassword"},
      {kSetAutostartKey, "SetAutostart"},
  };
  EXPECT_EQ(table.size(), 28u);
  for (const auto& [value, expected] : table) EXPECT_EQ(value, expected);
  EXPECT_EQ(n, "org.tarnwick.Tarnwick.distributed-notifications.");
  EXPECT_EQ(std::string(kApplicationGroupIdentifier), std::string(kTeamIdentifier) + "." + kSharedIdentifierPrefix);
  EXPECT_EQ(std::string(kServiceBundleIdentifier), std::string(kSettingsBundleIdentifier) + ".service");
}

TEST(SharedModel, RegisteredDefaultsAnswerAnEmptySuite) {
  // TemporaryFile only picks a unique name. createDirectories turns it into a directory, which is
  // removed with its contents when the object goes out of scope.
  Poco::TemporaryFile folder;
  folder.createDirectories();
  DefaultsSuite suite(folder.path() + "/suite.json");
  TWTarnwickModel::registerAppGroupDefaults(suite);
  EXPECT_EQ(suite.integerForKey(kLocalPortKey), 8079);
  EXPECT_EQ(suite.integerForKey(kRemotePortKey), 8080);
  EXPECT_TRUE(suite.boolForKey(kAllowBasicMethodKey));
  EXPECT_TRUE(suite.boolForKey(kKeepErrorLogKey));
  EXPECT_FALSE(suite.boolForKey(kUseProxyAutoConfigurationKey));
  for (const char* key : {kRemoteHostKey, kProxyAutoConfigurationURLKey, kKerberosPrincipalKey, kKerberosHostKey,
                          kKerberosServiceKey, kNTLMDomainKey, kNTLMWorkstationKey, kBypassPatternsKey}) {
    // These keys have no registered default, so a lookup must give no value at all, which differs
    // from an empty string. The object lookup also rules out a default of some other type.
    EXPECT_FALSE(suite.stringForKey(key)) << key;
    EXPECT_FALSE(suite.objectForKey(key)) << key;
  }
  // Registered values are not stored.
  EXPECT_FALSE(suite.storedObjectForKey(kLocalPortKey));
  // Registering defaults and reading them back must not write the suite to disk.
  EXPECT_FALSE(Poco::File(suite.filePath()).exists());

  // Another instance of the same suite in this process sees the registration.
  DefaultsSuite again(suite.filePath());
  EXPECT_EQ(again.integerForKey(kLocalPortKey), 8079);
  // A stored value hides the registered one, and removing it uncovers the default again: 8079,
  // then 9000, then 8079. Writing through one instance and removing through the other checks
  // sharing in both directions.
  again.setInteger(kLocalPortKey, 9000);
  EXPECT_EQ(suite.integerForKey(kLocalPortKey), 9000);
  suite.removeObject(kLocalPortKey);
  EXPECT_EQ(again.integerForKey(kLocalPortKey), 8079);
}

// Runs with HOME and XDG_DATA_HOME set as given, restoring them afterwards.
class Environment {
 public:
  // A null argument unsets the variable, while "" sets it to an empty value. Both old values are
  // saved before either is changed, so the destructor can put them back. The environment belongs
  // to the whole process, so instances must not overlap across threads.
  Environment(const char* home, const char* dataHome) {
    save("HOME", _home);
    save("XDG_DATA_HOME", _dataHome);
    put("HOME", home);
    put("XDG_DATA_HOME", dataHome);
  }
  ~Environment() {
    put("HOME", _home ? _home->c_str() : nullptr);
    put("XDG_DATA_HOME", _dataHome ? _dataHome->c_str() : nullptr);
  }

 private:
  static void save(const char* name, std::optional<std::string>& slot) {
    // The text is copied because a later setenv may invalidate the pointer from getenv. An unset
    // variable leaves the slot empty, so it is unset again afterwards instead of becoming "".
    if (const char* v = std::getenv(name)) slot = v;
  }
  static void put(const char* name, const char* value) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  std::optional<std::string> _home, _dataHome;
};

TEST(SharedModel, ErrorLogLiesInTheGroupContainer) {
  Poco::TemporaryFile folder;
  folder.createDirectories();
  const std::string home = folder.path();
  {
    Environment environment(home.c_str(), nullptr);
    std::optional<std::string> path = TWTarnwickModel::errorLogFilePath();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, home + "/.local/share/TARNWICK.org.tarnwick.Tarnwick/Library/Logs/Tarnwick/error.log");
    struct stat info;
    ASSERT_EQ(::stat((home + "/.local/share/TARNWICK.org.tarnwick.Tarnwick").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_FALSE(Poco::File(home + "/.local/share/TARNWICK.org.tarnwick.Tarnwick/Library").exists());
    EXPECT_EQ(DefaultsSuite::applicationGroupSuite().filePath(),
              home +
                  "/.local/share/TARNWICK.org.tarnwick.Tarnwick/Library/Preferences/"
                  "TARNWICK.org.tarnwick.Tarnwick.json");
  }
  {
    Environment environment(home.c_str(), (home + "/data/").c_str());
    EXPECT_EQ(TWTarnwickModel::errorLogFilePath().value_or(""),
              home + "/data/TARNWICK.org.tarnwick.Tarnwick/Library/Logs/Tarnwick/error.log");
  }
  {
    Environment environment(nullptr, nullptr);
    EXPECT_FALSE(TWTarnwickModel::errorLogFilePath());
    EXPECT_EQ(DefaultsSuite::applicationGroupSuite().filePath(), "");
  }
  {
    Environment environment("", "");
    EXPECT_FALSE(TWTarnwickModel::errorLogFilePath());
  }
}

}  // namespace
}  // namespace Tarnwick
