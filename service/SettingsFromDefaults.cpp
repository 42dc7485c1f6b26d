#include "service/SettingsFromDefaults.h"

#include <cctype>
#include <filesystem>
#include <optional>

#include <glib.h>

#include <Poco/NumberFormatter.h>
#include <Poco/UTF8String.h>

#include "shared/Constants.h"
#include "shared/SettingsValues.h"

namespace Tarnwick {

namespace {

bool isBypassSeparator(char c) { return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string trimmed(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

// A value as it stands in the file, in JSON form and cut to a readable length.
std::string asWritten(const DefaultsValue& value) {
  constexpr size_t kShown = 64;
  std::string text;
  if (const bool* b = std::get_if<bool>(&value))
    text = *b ? "true" : "false";
  else if (const int64_t* i = std::get_if<int64_t>(&value))
    text = std::to_string(*i);
  else if (const double* d = std::get_if<double>(&value))
    text = Poco::NumberFormatter::format(*d);
  else
    text = "\"" + Poco::UTF8::escape(std::get<std::string>(value), true) + "\"";
  if (text.size() > kShown) text = text.substr(0, kShown) + "...";
  return text;
}

// A present key gives its text, or the empty text (reported) when it holds
// no text.
std::optional<std::string> presentText(const DefaultsSuite& defaults, const char* key,
                                       const std::function<void(const std::string&)>& log) {
  const std::optional<DefaultsValue> value = defaults.objectForKey(key);
  if (!value) return std::nullopt;
  if (const std::string* text = std::get_if<std::string>(&*value)) return *text;
  log("Ignoring " + std::string(key) + " " + asWritten(*value) + " from the settings: it is not a text.");
  return std::string();
}

// A port from the defaults, or nothing (with a line naming the value as it
// stands in the file) when it is no port.
std::optional<uint32_t> portFromDefaults(const DefaultsSuite& defaults, const char* key,
                                         const std::function<void(const std::string&)>& log) {
  const std::optional<DefaultsValue> value = defaults.objectForKey(key);
  if (value)
    if (std::optional<uint16_t> port = settingPort(*value)) return port;
  log("Ignoring " + std::string(key) + " " + (value ? asWritten(*value) : std::string("(none)")) +
      " from the settings: a port is 1 to 65535.");
  return std::nullopt;
}

}  // namespace

std::optional<std::string> settingsFileProblem(const DefaultsSuite& defaults) {
  if (std::optional<std::string> problem = defaults.fileProblem()) return problem;
  std::string values;
  for (const TWSettingKey& setting : settingKeys()) {
    const std::optional<DefaultsValue> value = defaults.storedObjectForKey(setting.key);
    if (!value) continue;
    if (const std::optional<std::string> problem = settingValueProblem(setting.key, *value))
      values += (values.empty() ? "" : ", ") + std::string(setting.key) + " " + asWritten(*value) + ", " + *problem;
  }
  if (values.empty()) return std::nullopt;
  return "the settings file " + defaults.filePath() + " holds " + values;
}

std::vector<std::string> splitBypassPatterns(const std::string& text) {
  std::vector<std::string> patterns;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = start;
    while (end < text.size() && !isBypassSeparator(text[end])) ++end;
    std::string piece = trimmed(text.substr(start, end - start));
    if (!piece.empty() && g_utf8_validate(piece.data(), static_cast<gssize>(piece.size()), nullptr))
      patterns.push_back(std::move(piece));
    start = end + 1;
  }
  return patterns;
}

void removeOldErrorLogs(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (!fs::exists(fs::path(folder) / "error.log", error)) return;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name == "error.log" || name.rfind("error.log.", 0) == 0) fs::remove_all(entry.path(), error);
  }
}

Settings buildSettings(const DefaultsSuite& defaults, const KeychainLookup& credentials, int64_t maxConnections,
                       const std::function<void(const std::string&)>& log) {
  Settings settings;
  LocalServerSettings* server = settings.mutable_server();
  // Without an estimate the engine still needs a thread limit of at least 1.
  server->set_max_connections(maxConnections > 0 ? static_cast<uint32_t>(maxConnections) : 100);
  server->set_test_connectivity_on_start(true);
  if (defaults.objectForKey(kLocalPortKey))
    if (auto port = portFromDefaults(defaults, kLocalPortKey, log)) server->set_port(*port);

  ForwardingRule* bypass = settings.add_forwarding_rules();
  bypass->set_identifier("bypass");
  if (auto patterns = presentText(defaults, kBypassPatternsKey, log))
    for (std::string& pattern : splitBypassPatterns(*patterns)) bypass->add_target_host_patterns(std::move(pattern));

  ForwardingRule* rule = settings.add_forwarding_rules();
  rule->set_identifier("default");
  rule->add_target_host_patterns("*");
  ProxyConfig* config = rule->mutable_proxy_config();
  if (defaults.boolForKey(kUseProxyAutoConfigurationKey)) {
    const std::string pacURL = presentText(defaults, kProxyAutoConfigurationURLKey, log).value_or("");
    if (!pacURL.empty()) {
      config->set_try_pac_url(true);
      config->set_pac_url(pacURL);
    }
  } else {
    const std::string host = presentText(defaults, kRemoteHostKey, log).value_or("");
    ProxySpec* spec = config->add_specs();
    spec->set_type(host.empty() ? ProxyType::NONE : ProxyType::HTTP);
    spec->set_host(host);
    if (auto port = portFromDefaults(defaults, kRemotePortKey, log)) spec->set_port(*port);
  }
  config->set_try_direct(true);

  ProxyAuthOptions* auth = config->mutable_auth();
  if (credentials.account) {
    auth->set_username(*credentials.account);
    if (credentials.password) auth->set_password(*credentials.password);
  }
  if (defaults.objectForKey(kAllowBasicMethodKey)) auth->set_enable_basic(defaults.boolForKey(kAllowBasicMethodKey));
  if (auto text = presentText(defaults, kKerberosPrincipalKey, log)) auth->set_user_principal(*text);
  if (auto text = presentText(defaults, kKerberosHostKey, log)) auth->set_service_principal(*text);
  if (auto text = presentText(defaults, kKerberosServiceKey, log)) auth->set_service_type(*text);
  if (auto text = presentText(defaults, kNTLMDomainKey, log)) auth->set_domain(*text);
  if (auto text = presentText(defaults, kNTLMWorkstationKey, log)) auth->set_workstation(*text);
  return settings;
}

}  // namespace Tarnwick
