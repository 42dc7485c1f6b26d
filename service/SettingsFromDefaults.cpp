#include "service/SettingsFromDefaults.h"

#include <cctype>
#include <filesystem>
#include <optional>

#include <glib.h>

#include "shared/Constants.h"

namespace Tarnwick {

namespace {

bool isBypassSeparator(char c) { return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string trimmed(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

// A present key gives its text, or the empty text when it holds no text.
std::optional<std::string> presentText(const DefaultsSuite& defaults, const char* key) {
  if (!defaults.objectForKey(key)) return std::nullopt;
  return defaults.stringForKey(key).value_or("");
}

// A port from the defaults, or nothing (with a line) when it is out of range.
std::optional<uint32_t> portFromDefaults(const DefaultsSuite& defaults, const char* key,
                                         const std::function<void(const std::string&)>& log) {
  const int64_t port = defaults.integerForKey(key);
  if (port >= 1 && port <= 65535) return static_cast<uint32_t>(port);
  log("Ignoring " + std::string(key) + " " + std::to_string(port) + " from the settings: a port is 1 to 65535.");
  return std::nullopt;
}

}  // namespace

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
  if (auto patterns = defaults.stringForKey(kBypassPatternsKey))
    for (std::string& pattern : splitBypassPatterns(*patterns)) bypass->add_target_host_patterns(std::move(pattern));

  ForwardingRule* rule = settings.add_forwarding_rules();
  rule->set_identifier("default");
  rule->add_target_host_patterns("*");
  ProxyConfig* config = rule->mutable_proxy_config();
  if (defaults.boolForKey(kUseProxyAutoConfigurationKey)) {
    const std::string pacURL = defaults.stringForKey(kProxyAutoConfigurationURLKey).value_or("");
    if (!pacURL.empty()) {
      config->set_try_pac_url(true);
      config->set_pac_url(pacURL);
    }
  } else {
    const std::string host = defaults.stringForKey(kRemoteHostKey).value_or("");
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
  if (auto text = presentText(defaults, kKerberosPrincipalKey)) auth->set_user_principal(*text);
  if (auto text = presentText(defaults, kKerberosHostKey)) auth->set_service_principal(*text);
  if (auto text = presentText(defaults, kKerberosServiceKey)) auth->set_service_type(*text);
  if (auto text = presentText(defaults, kNTLMDomainKey)) auth->set_domain(*text);
  if (auto text = presentText(defaults, kNTLMWorkstationKey)) auth->set_workstation(*text);
  return settings;
}

}  // namespace Tarnwick
