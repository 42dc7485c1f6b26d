// The engine's Settings as the service builds them from the shared defaults
// and the keychain item.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Core/ForwardingRules.h"
#include "service/SettingsFromDefaults.h"
#include "shared/TarnwickModel.h"

namespace Tarnwick {
namespace {

class SettingsFromDefaults : public ::testing::Test {
 protected:
  void SetUp() override {
    char pathTemplate[] = "/tmp/tarnwick-settings.XXXXXX";
    // mkdtemp fills in the X characters in place, so the template has to be a writable array. A
    // failed assertion in SetUp also keeps the test body from running.
    ASSERT_TRUE(mkdtemp(pathTemplate));
    _dir = pathTemplate;
    // The suite is bound to the path before any file exists there. A test that never calls write
    // therefore also covers the absent file.
    suite.emplace(_dir + "/defaults.json");
    TWTarnwickModel::registerAppGroupDefaults(*suite);
  }
  void TearDown() override { std::filesystem::remove_all(_dir); }

  void write(const std::string& json) { std::ofstream(_dir + "/defaults.json") << json; }
  Settings build(const KeychainLookup& credentials = {}, int64_t maxConnections = 5070) {
    return buildSettings(*suite, credentials, maxConnections,
                         [this](const std::string& line) { lines.push_back(line); });
  }

  std::string _dir;
  std::optional<DefaultsSuite> suite;
  std::vector<std::string> lines;
};

TEST_F(SettingsFromDefaults, RegisteredDefaultsOnly) {
  Settings settings = build({}, 5070);
  EXPECT_EQ(settings.server().port(), 8079u);
  // 8079 is also the schema's own default, so only the presence bit shows that the registered
  // default was really copied into the message.
  EXPECT_TRUE(settings.server().has_port());
  EXPECT_EQ(settings.server().max_connections(), 5070u);
  EXPECT_TRUE(settings.server().test_connectivity_on_start());
  // Without a registered default the field stays absent, and readers fall back to the value
  // declared in the schema.
  EXPECT_FALSE(settings.server().has_http_session_timeout());
  EXPECT_FALSE(settings.server().has_connect_localhost_directly());
  ASSERT_EQ(settings.forwarding_rules_size(), 2);
  // The bypass rule exists even without patterns and comes before the catch-all rule. Other tests
  // rely on this order when they take index 1 for the default rule.
  const ForwardingRule& bypass = settings.forwarding_rules(0);
  EXPECT_EQ(bypass.identifier(), "bypass");
  EXPECT_EQ(bypass.target_host_patterns_size(), 0);
  EXPECT_FALSE(bypass.has_proxy_config());
  EXPECT_FALSE(bypass.has_enabled());
  const ForwardingRule& rule = settings.forwarding_rules(1);
  EXPECT_EQ(rule.identifier(), "default");
  ASSERT_EQ(rule.target_host_patterns_size(), 1);
  EXPECT_EQ(rule.target_host_patterns(0), "*");
  const ProxyConfig& config = rule.proxy_config();
  EXPECT_FALSE(config.has_pac_url());
  ASSERT_EQ(config.specs_size(), 1);
  EXPECT_EQ(config.specs(0).type(), ProxyType::NONE);
  // With no parent proxy the spec is still written out in full: type NONE, an empty host and port
  // 8080, all three present.
  EXPECT_TRUE(config.specs(0).has_type() && config.specs(0).has_host() && config.specs(0).has_port());
  EXPECT_EQ(config.specs(0).host(), "");
  EXPECT_EQ(config.specs(0).port(), 8080u);
  EXPECT_TRUE(config.has_try_direct() && config.try_direct());
  // Only enable_basic is set, by its registered default.
  const ProxyAuthOptions& auth = config.auth();
  EXPECT_TRUE(auth.has_enable_basic() && auth.enable_basic());
  EXPECT_FALSE(auth.has_username() || auth.has_password() || auth.has_enable_digest() || auth.has_enable_ntlm() ||
               auth.has_enable_kerberos() || auth.has_user_principal() || auth.has_domain());
  EXPECT_TRUE(lines.empty());
}

TEST_F(SettingsFromDefaults, ParentProxyCredentialsAndAuthKeys) {
  // RemotePort is a text here and LocalPort a number; both forms are accepted as ports.
  write(R"({"RemoteHost": "parent.example", "RemotePort": "3128", "AllowBasicMethod": false,
            "KerberosPrincipal": "alice@EXAMPLE", "KerberosHost": 42, "KerberosService": "HTTP",
            "NTLMDomain": "CORP", "NTLMWorkstation": "WS1", "LocalPort": 18080})");
  Settings settings = build({std::string("alice"), std::string("secret"), ""}, 0);
  EXPECT_EQ(settings.server().port(), 18080u);
  EXPECT_EQ(settings.server().max_connections(), 100u) << "no estimate still gives a usable limit";
  const ProxyConfig& config = settings.forwarding_rules(1).proxy_config();
  ASSERT_EQ(config.specs_size(), 1);
  EXPECT_EQ(config.specs(0).type(), ProxyType::HTTP);
  EXPECT_EQ(config.specs(0).host(), "parent.example");
  EXPECT_EQ(config.specs(0).port(), 3128u);
  const ProxyAuthOptions& auth = config.auth();
  EXPECT_EQ(auth.username(), "alice");
  EXPECT_EQ(auth.password(), "secret");
  EXPECT_TRUE(auth.has_enable_basic());
  // The false has to be stored explicitly, because an absent enable_basic reads as true.
  EXPECT_FALSE(auth.enable_basic());
  EXPECT_EQ(auth.user_principal(), "alice@EXAMPLE");
  EXPECT_TRUE(auth.has_service_principal());
  EXPECT_EQ(auth.service_principal(), "") << "a number where a text belongs gives the empty text";
  EXPECT_EQ(auth.service_type(), "HTTP");
  EXPECT_EQ(auth.domain(), "CORP");
  EXPECT_EQ(auth.workstation(), "WS1");
}

TEST_F(SettingsFromDefaults, AccountWithoutReadablePassword) {
  Settings settings = build({std::string("bob"), std::nullopt, "the keyring item's password is not UTF-8 text"});
  const ProxyAuthOptions& auth = settings.forwarding_rules(1).proxy_config().auth();
  EXPECT_EQ(auth.username(), "bob");
  // The name is kept while the password stays absent, which remains distinguishable from a
  // password that is present but empty.
  EXPECT_FALSE(auth.has_password());
}

TEST_F(SettingsFromDefaults, ProxyAutoConfiguration) {
  write(R"({"UseProxyAutoConfiguration": true, "ProxyAutoConfigurationURL": "http://wpad/wpad.dat",
            "RemoteHost": "ignored"})");
  // The config is copied because build returns a temporary; a reference into it would dangle after
  // this statement.
  ProxyConfig config = build().forwarding_rules(1).proxy_config();
  EXPECT_TRUE(config.try_pac_url());
  EXPECT_EQ(config.pac_url(), "http://wpad/wpad.dat");
  EXPECT_EQ(config.specs_size(), 0);
  EXPECT_TRUE(config.try_direct());

  // The text "YES" still counts as switched on: RemoteHost is given, yet no spec appears. The
  // empty URL leaves both PAC fields absent, so only the direct connection remains.
  write(R"({"UseProxyAutoConfiguration": "YES", "ProxyAutoConfigurationURL": "", "RemoteHost": "ignored"})");
  config = build().forwarding_rules(1).proxy_config();
  EXPECT_FALSE(config.has_try_pac_url());
  EXPECT_FALSE(config.has_pac_url());
  EXPECT_EQ(config.specs_size(), 0);
  EXPECT_TRUE(config.has_try_direct() && config.try_direct());
}

TEST_F(SettingsFromDefaults, PortsOutOfRangeAreIgnoredWithALine) {
  write(R"({"LocalPort": 70000, "RemoteHost": "p", "RemotePort": -1})");
  Settings settings = build();
  // A rejected port leaves the field absent instead of storing some replacement, so the 8079 read
  // next comes from the schema.
  EXPECT_FALSE(settings.server().has_port());
  EXPECT_EQ(settings.server().port(), 8079u);
  EXPECT_FALSE(settings.forwarding_rules(1).proxy_config().specs(0).has_port());
  // Both rejections are reported in one build, LocalPort first.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Ignoring LocalPort 70000 from the settings: a port is 1 to 65535.");
  EXPECT_EQ(lines[1], "Ignoring RemotePort -1 from the settings: a port is 1 to 65535.");
  write(R"({"LocalPort": 4294975375})");  // 8079 in its low 32 bits: never truncated
  EXPECT_FALSE(build().server().has_port());
}

TEST_F(SettingsFromDefaults, ValuesOfTheWrongTypeAreNamedAsTheyStandInTheFile) {
  struct Case {
    std::string json;
    std::string line;  // empty: accepted without a line
  } cases[] = {
      {R"({"RemoteHost": "p", "RemotePort": "abc"})",
       R"(Ignoring RemotePort "abc" from the settings: a port is 1 to 65535.)"},
      {R"({"RemoteHost": "p", "RemotePort": "9000"})", ""},
      {R"({"RemoteHost": "p", "RemotePort": true})",
       "Ignoring RemotePort true from the settings: a port is 1 to 65535."},
      {R"({"RemoteHost": "p", "RemotePort": 0.5})", "Ignoring RemotePort 0.5 from the settings: a port is 1 to 65535."},
      {R"({"LocalPort": "\u0001x"})", R"(Ignoring LocalPort "\u0001x" from the settings: a port is 1 to 65535.)"},
      {R"({"RemoteHost": 42})", "Ignoring RemoteHost 42 from the settings: it is not a text."},
      {R"({"BypassPatterns": false})", "Ignoring BypassPatterns false from the settings: it is not a text."},
      {R"({"UseProxyAutoConfiguration": true, "ProxyAutoConfigurationURL": 1})",
       "Ignoring ProxyAutoConfigurationURL 1 from the settings: it is not a text."},
      {R"({"KerberosHost": 7})", "Ignoring KerberosHost 7 from the settings: it is not a text."},
      {R"({"RemoteHost": "p", "RemotePort": 18446744073709551617})",
       "Ignoring RemotePort 1.8446744073709552e+19 from the settings: a port is 1 to 65535."},
      {"{\"RemoteHost\": \"p\", \"RemotePort\": \"" + std::string(100, 'x') + "\"}",
       "Ignoring RemotePort \"" + std::string(63, 'x') + "... from the settings: a port is 1 to 65535."},
  };
  for (const Case& c : cases) {
    write(c.json);
    lines.clear();
    build();
    EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line}) << c.json;
    // A reload keeps the settings in force for exactly these.
    EXPECT_EQ(settingsFileProblem(*suite).has_value(), !c.line.empty()) << c.json;
  }
  write(R"({"RemotePort": "abc", "LocalPort": 70000, "NTLMDomain": ["D"], "KerberosHost": null,)"
        R"( "KeepErrorLog": "maybe", "AllowBasicMethod": "NO"})");
  EXPECT_EQ(settingsFileProblem(*suite), "the settings file " + _dir +
                                             "/defaults.json holds LocalPort 70000, no port "
                                             "from 1 to 65535, RemotePort \"abc\", no port from 1 to 65535, "
                                             "KeepErrorLog \"maybe\", no boolean");
  write("{\"RemotePort\": ");
  EXPECT_EQ(
      settingsFileProblem(*suite),
      "the settings file " + _dir + "/defaults.json is not valid JSON (unexpected end of text at line 1, column 15)");
  // A text key holding no text still sets its field, to the empty text.
  write(R"({"KerberosHost": 7})");
  EXPECT_EQ(build().forwarding_rules(1).proxy_config().auth().service_principal(), "");
}

TEST(BypassPatterns, Splitting) {
  // Commas, semicolons and white space, the vertical tab included, all separate patterns, and runs
  // of them yield no empty entries. An entry that is not UTF-8 is dropped whole while its
  // neighbours stay.
  struct Case {
    const char* text;
    std::vector<std::string> patterns;
  } cases[] = {
      {"localhost, *.local;10.0.0.0/8\n\n  ", {"localhost", "*.local", "10.0.0.0/8"}},
      {"", {}},
      {" ,;\t\r\n", {}},
      {"a\tb\rc\v", {"a", "b", "c"}},
      {"ok,\xff\xfe,also", {"ok", "also"}},
  };
  for (const Case& c : cases) EXPECT_EQ(splitBypassPatterns(c.text), c.patterns) << c.text;
}

// The no_proxy way of writing a domain reaches the engine as the domain and
// every name under it, and the engine matches them so.
TEST(BypassPatterns, DomainsAsNoProxyWritesThem) {
  struct Case {
    const char* written;
    std::vector<std::string> patterns;
  } cases[] = {
      {".corp", {"corp", "*.corp"}},
      {"corp", {"corp", "*.corp"}},
      {"example.com", {"example.com", "*.example.com"}},
      {"!.lab.corp", {"!lab.corp", "!*.lab.corp"}},
      {"*.local", {"*.local"}},
      {"10.0.0.0/8", {"10.0.0.0/8"}},
      {"192.168.1.7", {"192.168.1.7"}},
      {"::1", {"::1"}},
      {"..corp", {"..corp"}},
      {"host?", {"host?"}},
  };
  for (const Case& c : cases) EXPECT_EQ(enginePatterns(c.written), c.patterns) << c.written;

  google::protobuf::RepeatedPtrField<std::string> patterns;
  for (const std::string& pattern : enginePatterns(".corp")) *patterns.Add() = pattern;
  for (const char* host : {"corp", "a.corp", "a.b.CORP"}) EXPECT_TRUE(matchTargetPatterns(host, patterns)) << host;
  for (const char* host : {"xcorp", "corp.example", "acorp"}) EXPECT_FALSE(matchTargetPatterns(host, patterns)) << host;
}

TEST(BypassPatterns, PatternsThatCanNeverMatchAreNamed) {
  struct Case {
    const char* written;
    const char* why;  // nullptr: can match
  } cases[] = {
      {"http://intranet.corp/", "it is a URL: write the host name alone"},
      {"intranet.corp/wiki", "a host name has no \"/\": write the host name alone, or an address/prefix"},
      {"10.0.0.0/33", "its prefix is no number up to 32 and no mask"},
      {"10.0.0.0/255.0.0.0", nullptr},
      {"fd00::/8", nullptr},
      {"proxy.corp:8080", "a host name has no port: write the host name alone"},
      {"alice@corp", "a host name has no \"@\""},
      {"!", "it names no host"},
      {"fe80::*", nullptr},
      {"*.corp", nullptr},
      {".corp", nullptr},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> why = whyPatternNeverMatches(c.written);
    EXPECT_EQ(why, c.why ? std::optional<std::string>(c.why) : std::nullopt) << c.written;
  }
}

TEST_F(SettingsFromDefaults, BypassPatternsAndRemoteHostAsTheirUsersWriteThem) {
  write(R"({"BypassPatterns": ".corp, http://x.corp/, 10.0.0.0/8"})");
  const Settings settings = build();
  const auto& patterns = settings.forwarding_rules(0).target_host_patterns();
  EXPECT_EQ(std::vector<std::string>(patterns.begin(), patterns.end()),
            (std::vector<std::string>{"corp", "*.corp", "http://x.corp/", "10.0.0.0/8"}));
  EXPECT_EQ(unmatchableBypassPatterns(*suite),
            std::vector<std::string>{"BypassPatterns: 'http://x.corp/' can never match: it is a URL: write the host "
                                     "name alone."});

  struct Case {
    const char* remoteHost;
    const char* host;
    unsigned port;
    bool named;
  } cases[] = {
      {"proxy.corp", "proxy.corp", 8080, false},
      {"http://proxy.corp:3128", "proxy.corp", 3128, true},
      {"http://proxy.corp:3128/", "proxy.corp", 3128, true},
      {"http://alice:secret@proxy.corp/", "proxy.corp", 8080, true},
      {"proxy.corp:3128", "proxy.corp", 3128, true},
      {"[fd00::1]:3128", "fd00::1", 3128, true},
      {"fd00::1", "fd00::1", 8080, false},
      {"proxy.corp:99999", "proxy.corp:99999", 8080, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remoteHost);
    lines.clear();
    write(std::string(R"({"RemoteHost": ")") + c.remoteHost + "\"}");
    const ProxySpec spec = build().forwarding_rules(1).proxy_config().specs(0);
    EXPECT_EQ(spec.type(), ProxyType::HTTP);
    EXPECT_EQ(spec.host(), c.host);
    EXPECT_EQ(spec.port(), c.port);
    if (c.named) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].find("secret"), std::string::npos) << lines[0];
      EXPECT_EQ(lines[0].substr(lines[0].find("\" is")),
                std::string("\" is not a host name: using the parent proxy ") + c.host + ":" + std::to_string(c.port) +
                    ". Write the host alone in RemoteHost and its port in RemotePort.");
    } else {
      EXPECT_TRUE(lines.empty()) << lines[0];
    }
  }
}

TEST(OldErrorLogs, RemovedOnlyWhenErrorLogIsThere) {
  char pathTemplate[] = "/tmp/tarnwick-oldlogs.XXXXXX";
  ASSERT_TRUE(mkdtemp(pathTemplate));
  const std::string dir = pathTemplate;
  auto touch = [&](const std::string& name) { std::ofstream(dir + "/" + name) << "x"; };
  auto exists = [&](const std::string& name) { return std::filesystem::exists(dir + "/" + name); };
  touch("error.log.1");
  touch("error.logs");
  // Without error.log the call must leave the numbered file alone.
  removeOldErrorLogs(dir);
  EXPECT_TRUE(exists("error.log.1"));
  touch("error.log");
  // Now that error.log exists, the same call removes it along with error.log.1.
  removeOldErrorLogs(dir);
  EXPECT_FALSE(exists("error.log"));
  EXPECT_FALSE(exists("error.log.1"));
  // A bare prefix match on "error.log" would have taken this file too.
  EXPECT_TRUE(exists("error.logs"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace Tarnwick
