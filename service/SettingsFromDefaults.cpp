/*
 * Translates the stored defaults into the engine's Settings, and checks them beforehand for values
 * that would block a reload. buildSettings() is lenient: a value it cannot use is reported through
 * the log callback and replaced by nothing or an empty text, so it always yields a message.
 * settingsFileProblem() is the strict counterpart, which the caller consults first to decide
 * whether to build at all. The helpers share one distinction, between a key that is absent and one
 * that is present but unusable.
 */
#include "service/SettingsFromDefaults.h"

#include <cctype>
#include <filesystem>
#include <optional>

#include <glib.h>

#include <Poco/NumberFormatter.h>
#include <Poco/UTF8String.h>

#include "Core/DumpMasking.h"
#include "shared/Constants.h"
#include "shared/SettingsValues.h"

namespace Tarnwick {

namespace {

// A value as it stands in the file, in JSON form and cut to a readable length.
std::string asWritten(const DefaultsValue& value) {
  // Counted in bytes and with the opening quote, so a long text is shown without its closing quote
  // and with three dots after it.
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
  // The two empty results differ for the caller: nothing leaves an engine field unset, while the
  // empty text overwrites it.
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
  // A missing value is reported too, as "(none)", so callers for whom the key is optional must
  // check for it first.
  const std::optional<DefaultsValue> value = defaults.objectForKey(key);
  if (value)
    if (std::optional<uint16_t> port = settingPort(*value)) return port;
  log("Ignoring " + std::string(key) + " " + (value ? asWritten(*value) : std::string("(none)")) +
      " from the settings: a port is 1 to 65535.");
  return std::nullopt;
}

// The port is empty when none was written or when what follows the colon is no valid port.
struct ParentAddress {
  std::string host;
  std::optional<uint16_t> port;
};

// The parent's host (and port, when written) of a RemoteHost written as
// http_proxy is ("http://proxy:3128/") or as "proxy:3128"; any other text
// is the host as it stands.
ParentAddress parentAddress(const std::string& written) {
  std::string rest = written;
  if (const size_t scheme = rest.find("://"); scheme != std::string::npos) {
    rest.erase(0, scheme + 3);
    if (const size_t at = rest.rfind('@', rest.find('/')); at != std::string::npos) rest.erase(0, at + 1);
    if (const size_t path = rest.find('/'); path != std::string::npos) rest.erase(path);
  }
  std::string host = rest;
  std::optional<uint16_t> port;
  const size_t colon = rest.rfind(':');
  const bool bracketed = !rest.empty() && rest[0] == '[';
  // In brackets, the last colon starts a port only right after ']': "[::1]:3128" has one, "[::1]"
  // has none. Without brackets it must be the only colon, so a bare "::1" stays whole. The index
  // colon - 1 is valid because a bracketed text has '[' at position 0.
  if (colon != std::string::npos && (bracketed ? rest[colon - 1] == ']' : rest.find(':') == colon)) {
    const std::string digits = rest.substr(colon + 1);
    // The limit of five digits comes before std::stoul, which would throw on a number too large
    // for it. "proxy:99999" fails the range test and stays whole as the host.
    if (!digits.empty() && digits.size() <= 5 && digits.find_first_not_of("0123456789") == std::string::npos &&
        std::stoul(digits) >= 1 && std::stoul(digits) <= 65535) {
      port = static_cast<uint16_t>(std::stoul(digits));
      host = rest.substr(0, colon);
    }
  }
  // The engine gets an IPv6 address without brackets, "::1" for "[::1]".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // When nothing is left, the written text stands in, so the host is empty only if RemoteHost was.
  return {host.empty() ? written : host, port};
}

}  // namespace

std::optional<std::string> settingsFileProblem(const DefaultsSuite& defaults) {
  // A file that cannot be read is reported alone, without looking at its values.
  if (std::optional<std::string> problem = defaults.fileProblem()) return problem;
  std::string values;
  for (const TWSettingKey& setting : settingKeys()) {
    const std::optional<DefaultsValue> value = defaults.storedObjectForKey(setting.key);
    if (!value) continue;
    // All refused values are gathered into one sentence, so that the user can mend them in one go.
    if (const std::optional<std::string> problem = settingValueProblem(setting.key, *value))
      values += (values.empty() ? "" : ", ") + std::string(setting.key) + " " + asWritten(*value) + ", " + *problem;
  }
  if (values.empty()) return std::nullopt;
  return "the settings file " + defaults.filePath() + " holds " + values;
}

std::vector<std::string> unmatchableBypassPatterns(const DefaultsSuite& defaults) {
  std::vector<std::string> lines;
  const std::optional<std::string> text = defaults.stringForKey(kBypassPatternsKey);
  // No text means no patterns and so no lines; a value of the wrong type is left to the other
  // checks.
  if (!text) return lines;
  for (const std::string& pattern : splitBypassPatterns(*text))
    if (std::optional<std::string> why = whyPatternNeverMatches(pattern))
      lines.push_back(std::string(kBypassPatternsKey) + ": '" + pattern + "' can never match: " + *why + ".");
  return lines;
}

void removeOldErrorLogs(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code error;
  // Without "error.log" itself, numbered files alone are left untouched.
  if (!fs::exists(fs::path(folder) / "error.log", error)) return;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    // The rfind call is a prefix test: "error.log.1" goes, "error.logs" stays. remove_all also
    // takes a directory of that name with its contents.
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
  // Checked first because a missing port is normal here and must not be logged. A missing or
  // refused port leaves the field unset.
  if (defaults.objectForKey(kLocalPortKey))
    if (auto port = portFromDefaults(defaults, kLocalPortKey, log)) server->set_port(*port);

  // Added ahead of the "*" rule and present even without patterns. One written pattern can become
  // several engine patterns.
  ForwardingRule* bypass = settings.add_forwarding_rules();
  bypass->set_identifier("bypass");
  if (auto patterns = presentText(defaults, kBypassPatternsKey, log))
    for (const std::string& written : splitBypassPatterns(*patterns))
      for (std::string& pattern : enginePatterns(written)) bypass->add_target_host_patterns(std::move(pattern));

  ForwardingRule* rule = settings.add_forwarding_rules();
  rule->set_identifier("default");
  rule->add_target_host_patterns("*");
  ProxyConfig* config = rule->mutable_proxy_config();
  // With PAC switched on but no URL, neither a script nor a parent is set and RemoteHost is not
  // consulted, so only the direct route remains.
  if (defaults.boolForKey(kUseProxyAutoConfigurationKey)) {
    const std::string pacURL = presentText(defaults, kProxyAutoConfigurationURLKey, log).value_or("");
    if (!pacURL.empty()) {
      config->set_try_pac_url(true);
      config->set_pac_url(pacURL);
    }
  } else {
    const std::string written = presentText(defaults, kRemoteHostKey, log).value_or("");
    const ParentAddress parent = parentAddress(written);
    ProxySpec* spec = config->add_specs();
    // An empty host still gets a spec, of type NONE, which describeRoute() passes over.
    spec->set_type(parent.host.empty() ? ProxyType::NONE : ProxyType::HTTP);
    spec->set_host(parent.host);
    // A port written in RemoteHost wins and RemotePort is then not read: "proxy:3128" with a
    // RemotePort of 8080 uses 3128.
    if (parent.port)
      spec->set_port(*parent.port);
    else if (auto port = portFromDefaults(defaults, kRemotePortKey, log))
      spec->set_port(*port);
    // Must follow the port choice above, since the line names the port in use. It goes through the
    // same callback as the ignored values, so SettingsBridge shows it as a settings problem
    // although the parent is used.
    if (parent.host != written)
      // Masked: a URL can carry a user name and password.
      log(std::string(kRemoteHostKey) + " \"" + maskUserInfo(written) +
          "\" is not a host name: using the parent proxy " + parent.host + ":" + std::to_string(spec->port()) +
          ". Write the host alone in " + kRemoteHostKey + " and its port in " + kRemotePortKey + ".");
  }
  config->set_try_direct(true);

  ProxyAuthOptions* auth = config->mutable_auth();
  // A password counts only together with an account; an account without a password sets the user
  // name alone.
  if (credentials.account) {
    auth->set_username(*credentials.account);
    if (credentials.password) auth->set_password(*credentials.password);
  }
  // Set only when the key is there, so that its absence leaves the engine's own default for Basic.
  if (defaults.objectForKey(kAllowBasicMethodKey)) auth->set_enable_basic(defaults.boolForKey(kAllowBasicMethodKey));
  // For this and the texts below, an absent key leaves the field unset, while a value that is no
  // text is logged and sets it to empty.
  if (auto text = presentText(defaults, kKerberosPrincipalKey, log)) auth->set_user_principal(*text);
  if (auto text = presentText(defaults, kKerberosHostKey, log)) auth->set_service_principal(*text);
  if (auto text = presentText(defaults, kKerberosServiceKey, log)) auth->set_service_type(*text);
  if (auto text = presentText(defaults, kNTLMDomainKey, log)) auth->set_domain(*text);
  if (auto text = presentText(defaults, kNTLMWorkstationKey, log)) auth->set_workstation(*text);
  return settings;
}

}  // namespace Tarnwick
