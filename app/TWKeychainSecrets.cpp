/*
 * Works on the service's keyring items by listing its accounts first. In save the list is taken
 * before the store, so it names the old items to clear away, and the account just stored is
 * skipped by name.
 */
#include "app/TWKeychainSecrets.h"

#include "platform/Keychain.h"
#include "shared/Constants.h"

namespace Tarnwick {

std::optional<TWCredentials> TWKeychainSecrets::load() {
  KeychainAccounts listed = Keychain::accounts(kKeychainServiceName);
  if (listed.accounts.empty()) return std::nullopt;
  TWCredentials credentials;
  credentials.username = QString::fromStdString(listed.accounts.front());
  KeychainLookup found = Keychain::password(kKeychainServiceName, listed.accounts.front());
  // An unreadable password still returns the user name, which tells this case apart from having no
  // item.
  if (found.password) credentials.password = QString::fromStdString(*found.password);
  return credentials;
}

std::string TWKeychainSecrets::save(const TWCredentials& credentials) {
  KeychainAccounts listed = Keychain::accounts(kKeychainServiceName);
  const std::string username = credentials.username.value_or(QString()).toStdString();
  if (!username.empty()) {
    std::string problem = Keychain::store(kKeychainServiceName, username,
                                          credentials.password.value_or(QString()).toStdString());
    if (!problem.empty()) return problem;
  }
  // A listing problem does not stop the removals; the first problem met is the one returned.
  std::string problem = listed.problem;
  for (const std::string& account : listed.accounts) {
    if (account == username) continue;  // exact: names differing in case are other accounts
    std::string removed = Keychain::remove(kKeychainServiceName, account);
    if (problem.empty()) problem = removed;
  }
  return problem;
}

}  // namespace Tarnwick
