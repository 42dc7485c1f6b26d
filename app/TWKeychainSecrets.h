// The parent-proxy credentials of the general pane in the keyring: one item
// of the service "Tarnwick (Remote Proxy Credentials)", the one of the
// current user name. Saving stores that item first and deletes the items of
// other accounts only after the store succeeded, so a failed store keeps
// every item there was.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <string>

namespace Tarnwick {

struct TWCredentials {
  std::optional<QString> username;
  std::optional<QString> password;  // nothing when it could not be read
  // Saving: store the password the keyring holds when the save runs (its
  // first item's), not `password`, when it has one. For a password the user
  // has not typed: someone may have stored a newer one meanwhile.
  bool keepStoredPassword = false;
};

class TWKeychainSecrets {
 public:
  // The first (oldest) item's account and password; nothing without an item.
  static std::optional<TWCredentials> load();
  // Makes the keyring hold `credentials` alone (no item for an empty user
  // name); a missing password is stored as the empty text. Returns the
  // problem, empty on success; it never contains the password.
  static std::string save(const TWCredentials& credentials);

  // The same for the settings window, which never waits for the keyring:
  // done on a thread of the keyring's own, one at a time in the order asked.
  // `done` runs on the GUI thread, unless `context` has gone by then.
  static void loadLater(QObject* context, std::function<void(std::optional<TWCredentials>)> done);
  // `afterwards` runs on the keyring's thread right after the save, also
  // when the window has gone meanwhile.
  static void saveLater(QObject* context, TWCredentials credentials, std::function<void()> afterwards,
                        std::function<void(const std::string& problem)> done);
  // A problem of `save` in plain words: what is wrong and what to do.
  static QString problemText(const std::string& problem);

  // Waits until everything asked so far is done: before the process exits.
  static void finishPendingWork();
};

}  // namespace Tarnwick
