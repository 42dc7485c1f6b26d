// The parent-proxy credentials in the Secret Service (libsecret): generic
// items of schema org.freedesktop.Secret.Generic with the attributes
// "service" and "account"; the secret is the password in UTF-8. Calls never
// prompt and never wait longer than their timeout: a missing, locked or
// silent keyring gives no credentials (or makes a write fail) and a problem
// text that names no secret.
//
// The Secret Service has no per-application access list: any program of the
// user's session may read an unlocked item.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace Tarnwick {

struct KeychainLookup {
  std::optional<std::string> account;   // of the oldest readable item of the service
  std::optional<std::string> password;  // that item's secret, when it is UTF-8 text
  std::string problem;                  // empty when the keyring answered
};

struct KeychainAccounts {
  std::vector<std::string> accounts;  // oldest item first; one entry per item
  std::string problem;                // empty when the keyring answered
};

class Keychain {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(5);

  // The oldest item (by creation time) of `service`: its account and its
  // password; nothing of it when the item is locked.
  static KeychainLookup firstAccount(const std::string& service, std::chrono::milliseconds timeout = kDefaultTimeout);

  // The accounts of the items of `service`, oldest first.
  static KeychainAccounts accounts(const std::string& service, std::chrono::milliseconds timeout = kDefaultTimeout);

  // The password of the oldest item of `service` and `account`.
  static KeychainLookup password(const std::string& service, const std::string& account,
                                 std::chrono::milliseconds timeout = kDefaultTimeout);

  // Makes the oldest item of `service` and `account` hold `password` (a new
  // item in the default collection when there is none); other items of the
  // same account go once that succeeded. Returns the problem, empty on success.
  static std::string store(const std::string& service, const std::string& account, const std::string& password,
                           std::chrono::milliseconds timeout = kDefaultTimeout);

  // Deletes every item of `service` and `account`. Returns the problem, empty
  // on success (also when there was no such item).
  static std::string remove(const std::string& service, const std::string& account,
                            std::chrono::milliseconds timeout = kDefaultTimeout);
};

}  // namespace Tarnwick
