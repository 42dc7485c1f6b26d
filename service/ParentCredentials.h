// Where the service finds the parent proxy's credentials: the keyring item
// the settings window writes, and, when the keyring has none or cannot be
// reached (no session bus, no Secret Service, a locked keyring: servers,
// containers, WSL), the credentials systemd hands the unit
// (LoadCredential=, SetCredentialEncrypted=: the files "parent-user" and
// "parent-password" in $CREDENTIALS_DIRECTORY). Never a settings key or an
// environment variable: those are readable by far more than the user.
#pragma once

#include <optional>
#include <string>

#include "platform/Keychain.h"

namespace Tarnwick {

inline constexpr char kSystemdUserCredential[] = "parent-user";
inline constexpr char kSystemdPasswordCredential[] = "parent-password";
// A user name or password is a line, not a file: anything larger is a mistake.
inline constexpr size_t kMaxSystemdCredentialBytes = 4096;

struct ParentCredentials {
  KeychainLookup credentials;  // what the engine gets; its problem is the keyring's
  std::string source;          // "the keyring", "systemd's credentials", or empty: none found
  std::string systemdProblem;  // why systemd's credentials could not be read; empty when absent or read

  bool complete() const { return credentials.account && credentials.password; }
};

// The credentials in $CREDENTIALS_DIRECTORY (nothing without it, or without
// "parent-user"); a line end at the end of a file is not part of the value,
// so that `echo` or an editor can write them.
KeychainLookup systemdCredentials(std::string* problem);

// The keyring item first; systemd's credentials when the keyring gives no account.
ParentCredentials findParentCredentials();

// One line for the log and stderr: where the credentials came from and the
// user name, never the password.
std::string describeCredentials(const ParentCredentials& found);

}  // namespace Tarnwick
