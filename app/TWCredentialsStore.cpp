#include "app/TWCredentialsStore.h"

#include <utility>

#include "platform/DistributedNotificationCenter.h"
#include "platform/KeychainWatch.h"
#include "shared/Constants.h"

namespace Tarnwick {

TWCredentialsStore::TWCredentialsStore(QObject* parent) : QObject(parent) {
  read(true);
  // Followed as the settings file is: an import or a script may change the
  // item while the window is open.
  _watch = std::make_unique<KeychainWatch>([this] { reload(); });
}

TWCredentialsStore::~TWCredentialsStore() = default;

void TWCredentialsStore::reload() { read(false); }

// The keyring's thread reads after the saves asked before; a save asked
// after, or a last save that failed, holds what the user typed instead.
void TWCredentialsStore::read(bool first) {
  if (_reading) {
    _readAgain = true;
    return;
  }
  _reading = true;
  TWKeychainSecrets::loadLater(this, [this, first, savesBefore = _saves](std::optional<TWCredentials> found) {
    _reading = false;
    if (first) {
      _answered = true;
      _credentials = std::move(found);
      emit credentialsRead();
    } else if (_saves == savesBefore && !_saveFailed && found) {  // no item leaves the fields
      _credentials = std::move(found);
      emit credentialsRead();
    }
    if (std::exchange(_readAgain, false)) reload();
  });
}

void TWCredentialsStore::save(const TWCredentials& credentials) {
  ++_saves;
  TWKeychainSecrets::saveLater(
      this, credentials, [] { DistributedNotificationCenter::defaultCenter().post(kReloadSettingsNotification); },
      [this](const std::string& problem) {
        _saveFailed = !problem.empty();
        if (_saveFailed) qWarning("Tarnwick: the parent-proxy credentials were not saved: %s", problem.c_str());
        emit saveFinished(_saveFailed ? TWKeychainSecrets::problemText(problem) : QString());
      });
}

}  // namespace Tarnwick
