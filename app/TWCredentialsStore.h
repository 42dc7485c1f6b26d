// The parent-proxy credentials as the window's panes see them: one object,
// owned by the window and handed to its panes, over the keyring's thread
// (TWKeychainSecrets). It reads the item when it is made, again when the
// Secret Service says an item changed and when asked (the window came to
// the front), and saves what a pane gives it; nothing here waits for the
// keyring. A read is shown only when no save was asked since it was, and
// the last save did not fail: the user's entry then wins.
#pragma once

#include <QObject>
#include <QString>
#include <memory>
#include <optional>

#include "app/TWKeychainSecrets.h"

namespace Tarnwick {

class KeychainWatch;

class TWCredentialsStore : public QObject {
  Q_OBJECT

 public:
  explicit TWCredentialsStore(QObject* parent = nullptr);
  ~TWCredentialsStore() override;

  // Whether the keyring has answered the first read; until then a save
  // would be one of the wrong user name.
  bool hasAnswered() const { return _answered; }
  // What the keyring held at the last read that counts; nothing without an item.
  const std::optional<TWCredentials>& credentials() const { return _credentials; }

  // Reads the item again; one read at a time, a request during a read
  // asks for one more after it.
  void reload();
  // Makes the keyring hold `credentials` alone; "reload-settings" follows
  // the write, also when the window quits meanwhile.
  void save(const TWCredentials& credentials);

 signals:
  // A read that counts: the first one (also without an item), and later
  // ones that found an item.
  void credentialsRead();
  // A save ended; `problem` in plain words, empty on success.
  void saveFinished(const QString& problem);

 private:
  void read(bool first);

  std::optional<TWCredentials> _credentials;
  bool _answered = false;
  bool _saveFailed = false;
  unsigned _saves = 0;
  bool _reading = false, _readAgain = false;
  std::unique_ptr<KeychainWatch> _watch;
};

}  // namespace Tarnwick
