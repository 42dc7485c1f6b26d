#include "service/ParentCredentials.h"

#include <cstdlib>

#include <glib.h>

#include "platform/BoundedFile.h"
#include "shared/Constants.h"

namespace Tarnwick {

namespace {

// Reads one credential file; nothing when it is absent, and a problem when
// it cannot be used.
std::optional<std::string> credentialFile(const std::string& folder, const char* name, std::string* problem) {
  const std::string path = folder + "/" + name;
  BoundedFile file = readBoundedFile(path, kMaxSystemdCredentialBytes);
  if (file.status == BoundedRead::Missing) return std::nullopt;
  if (file.status != BoundedRead::Read) {
    *problem = "systemd's credential " + path + " " + file.problem();
    return std::nullopt;
  }
  std::string value = std::move(file.contents);
  if (!value.empty() && value.back() == '\n') value.pop_back();
  if (!value.empty() && value.back() == '\r') value.pop_back();
  if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) {
    *problem = "systemd's credential " + path + " is not UTF-8 text";
    return std::nullopt;
  }
  return value;
}

}  // namespace

KeychainLookup systemdCredentials(std::string* problem) {
  problem->clear();
  const char* folder = std::getenv("CREDENTIALS_DIRECTORY");
  if (!folder || !*folder) return {};
  KeychainLookup found;
  found.account = credentialFile(folder, kSystemdUserCredential, problem);
  if (!found.account || found.account->empty()) {
    if (found.account && problem->empty())
      *problem = std::string("systemd's credential ") + kSystemdUserCredential + " is empty";
    return {};
  }
  found.password = credentialFile(folder, kSystemdPasswordCredential, problem);
  if (!found.password && problem->empty())
    *problem = std::string("systemd's credential ") + kSystemdPasswordCredential + " is missing";
  return found;
}

ParentCredentials findParentCredentials() {
  ParentCredentials found;
  found.credentials = Keychain::firstAccount(kKeychainServiceName);
  if (found.credentials.account) {
    found.source = "the keyring";
    return found;
  }
  const std::string keyringProblem = found.credentials.problem;
  KeychainLookup systemd = systemdCredentials(&found.systemdProblem);
  if (systemd.account) {
    found.credentials = std::move(systemd);
    found.credentials.problem = keyringProblem;
    found.source = "systemd's credentials";
  }
  return found;
}

std::string describeCredentials(const ParentCredentials& found) {
  if (!found.credentials.account) return "No credentials for the parent proxy.";
  std::string line = "Credentials for the parent proxy: user '" + *found.credentials.account + "' from " + found.source;
  if (!found.credentials.password) line += ", without a password";
  return line + ".";
}

}  // namespace Tarnwick
