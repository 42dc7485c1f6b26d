#include "app/TWKeychainSecrets.h"

#include <QFutureWatcher>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include "app/TWText.h"
#include "platform/Keychain.h"
#include "shared/Constants.h"

namespace Tarnwick {

namespace {

// One thread, so that saves reach the keyring in the order they were made.
QThreadPool& keyringThread() {
  static QThreadPool* pool = [] {
    auto* made = new QThreadPool;  // lives to the end: pending saves finish
    made->setMaxThreadCount(1);
    return made;
  }();
  return *pool;
}

// Runs `work` on the keyring's thread and hands its result to `done` on the
// GUI thread, while `context` lives.
template <class Result>
void later(QObject* context, std::function<Result()> work, std::function<void(Result)> done) {
  auto* watcher = new QFutureWatcher<Result>(context);
  QObject::connect(watcher, &QFutureWatcher<Result>::finished, context, [watcher, done = std::move(done)] {
    watcher->deleteLater();
    done(watcher->result());
  });
  watcher->setFuture(QtConcurrent::run(&keyringThread(), std::move(work)));
}

}  // namespace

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
    std::string password = credentials.password.value_or(QString()).toStdString();
    if (credentials.keepStoredPassword && !listed.accounts.empty()) {
      KeychainLookup stored = Keychain::password(kKeychainServiceName, listed.accounts.front());
      if (stored.password) password = *stored.password;
    }
    std::string problem = Keychain::store(kKeychainServiceName, username, password);
    if (!problem.empty()) return problem;
  }
  std::string problem = listed.problem;
  for (const std::string& account : listed.accounts) {
    if (account == username) continue;  // exact: names differing in case are other accounts
    std::string removed = Keychain::remove(kKeychainServiceName, account);
    if (problem.empty()) problem = removed;
  }
  return problem;
}

void TWKeychainSecrets::loadLater(QObject* context, std::function<void(std::optional<TWCredentials>)> done) {
  later<std::optional<TWCredentials>>(
      context, [] { return load(); }, std::move(done));
}

void TWKeychainSecrets::saveLater(QObject* context, TWCredentials credentials, std::function<void()> afterwards,
                                  std::function<void(const std::string& problem)> done) {
  later<std::string>(
      context,
      [credentials = std::move(credentials), afterwards = std::move(afterwards)] {
        std::string problem = save(credentials);
        afterwards();
        return problem;
      },
      [done = std::move(done)](std::string problem) { done(problem); });
}

// The Secret Service's own messages name D-Bus objects; the user needs to
// know which of the keyring's usual troubles it is.
QString TWKeychainSecrets::problemText(const std::string& problem) {
  struct Known {
    const char* fragment;
    const char* key;
  };
  static const Known known[] = {
      {"org.freedesktop.secrets was not provided", "SettingsPage_Keyring_NotRunning"},
      {"ServiceUnknown", "SettingsPage_Keyring_NotRunning"},
      {"/org/freedesktop/secrets/collection/", "SettingsPage_Keyring_NoCollection"},
      {"locked", "SettingsPage_Keyring_Locked"},
  };
  for (const Known& k : known)
    if (problem.find(k.fragment) != std::string::npos) return TWText::text(k.key);
  return TWText::filled("SettingsPage_CredentialsProblem", {{"{reason}", QString::fromStdString(problem)}});
}

void TWKeychainSecrets::finishPendingWork() { keyringThread().waitForDone(); }

}  // namespace Tarnwick
