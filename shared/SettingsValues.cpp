#include "shared/SettingsValues.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "platform/net/PortNumber.h"
#include "shared/Constants.h"

namespace Tarnwick {

namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A text meant as a truth value: after blanks and a sign, nothing but zeros,
// or a first letter or digit that says yes or no.
bool readsAsBoolean(std::string_view text) {
  text = trimmed(text);
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (text.empty()) return false;
  if (std::all_of(text.begin(), text.end(), [](char c) { return c == '0'; })) return true;
  text.remove_prefix(std::min(text.find_first_not_of('0'), text.size()));
  return std::string_view("YyNnTtFf123456789").find(text.front()) != std::string_view::npos;
}

}  // namespace

const std::vector<TWSettingKey>& settingKeys() {
  static const std::vector<TWSettingKey> keys = {
      {kLocalPortKey, TWSettingKind::Port},
      {kRemotePortKey, TWSettingKind::Port},
      {kRemoteHostKey, TWSettingKind::Text},
      {kProxyAutoConfigurationURLKey, TWSettingKind::Text},
      {kBypassPatternsKey, TWSettingKind::Text},
      {kKerberosPrincipalKey, TWSettingKind::Text},
      {kKerberosHostKey, TWSettingKind::Text},
      {kKerberosServiceKey, TWSettingKind::Text},
      {kNTLMDomainKey, TWSettingKind::Text},
      {kNTLMWorkstationKey, TWSettingKind::Text},
      {kUseProxyAutoConfigurationKey, TWSettingKind::Boolean},
      {kAllowBasicMethodKey, TWSettingKind::Boolean},
      {kKeepErrorLogKey, TWSettingKind::Boolean},
  };
  return keys;
}

std::optional<TWSettingKind> settingKind(std::string_view key) {
  for (const TWSettingKey& setting : settingKeys())
    if (key == setting.key) return setting.kind;
  return std::nullopt;
}

std::optional<uint16_t> settingPort(const DefaultsValue& value) {
  if (std::holds_alternative<bool>(value)) return std::nullopt;
  if (const double* d = std::get_if<double>(&value); d && *d != std::floor(*d)) return std::nullopt;
  if (const std::string* text = std::get_if<std::string>(&value)) {
    const std::string_view digits = trimmed(*text);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit)) return std::nullopt;
  }
  const int64_t number = defaultsIntegerValue(value);
  if (!isPortNumber(number)) return std::nullopt;
  return static_cast<uint16_t>(number);
}

std::optional<std::string> settingValueProblem(std::string_view key, const DefaultsValue& value) {
  const std::optional<TWSettingKind> kind = settingKind(key);
  if (!kind) return std::nullopt;
  switch (*kind) {
    case TWSettingKind::Port:
      if (!settingPort(value)) return "no port from 1 to 65535";
      break;
    case TWSettingKind::Text:
      if (!std::holds_alternative<std::string>(value)) return "no text";
      break;
    case TWSettingKind::Boolean:
      if (const std::string* text = std::get_if<std::string>(&value); text && !readsAsBoolean(*text))
        return "no boolean";
      break;
  }
  return std::nullopt;
}

}  // namespace Tarnwick
