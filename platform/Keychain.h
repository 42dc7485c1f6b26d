// The parent-proxy credentials in the Secret Service (libsecret): generic
// items of schema org.freedesktop.Secret.Generic with the attributes
// "service" and "account"; the secret is the password in UTF-8. Lookups
// never prompt and never wait longer than their timeout: a missing, locked or
// silent keyring gives no credentials and a problem text that names no secret.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace Tarnwick {

struct KeychainLookup {
  std::optional<std::string> account;   // of the oldest readable item of the service
  std::optional<std::string> password;  // that item's secret, when it is UTF-8 text
  std::string problem;                  // empty when the keyring answered
};

class Keychain {
 public:
  // The oldest item (by creation time) of `service`: its account and its
  // password; nothing of it when the item is locked.
  static KeychainLookup firstAccount(const std::string& service,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(5));
};

}  // namespace Tarnwick
