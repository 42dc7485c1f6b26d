#include "platform/Keychain.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <libsecret/secret.h>

#include "platform/sync/CondVar.h"
#include "platform/sync/Mutex.h"

namespace Tarnwick {

namespace {

const SecretSchema* genericSchema() {
  // DONT_MATCH_NAME: items stored by other tools (secret-tool) carry no
  // schema attribute and must still be found.
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}

// Copies the message before freeing the error, and leaves the caller's pointer null, as GLib
// requires before the pointer is used again.
std::string withReason(const std::string& what, GError** error) {
  std::string text = what + ": " + ((error && *error) ? (*error)->message : "unknown error");
  g_clear_error(error);
  return text;
}

// Item paths of one collection are numbered in creation order; a shorter
// number is an older item when two share the same creation second.
bool olderThan(SecretItem* a, SecretItem* b) {
  guint64 ca = secret_item_get_created(a), cb = secret_item_get_created(b);
  if (ca != cb) return ca < cb;
  std::string pa = g_dbus_proxy_get_object_path(G_DBUS_PROXY(a));
  std::string pb = g_dbus_proxy_get_object_path(G_DBUS_PROXY(b));
  // Length is compared before text because plain text order would put ".../10" ahead of ".../9";
  // by length the path ending in 9 comes first.
  return pa.size() != pb.size() ? pa.size() < pb.size() : pa < pb;
}

// The items of one service (and account), oldest first, with their
// references; without unlocking anything (that may prompt) and without
// loading secrets.
class ItemSearch {
 public:
  ItemSearch(const std::string& serviceName, const std::string* account, GCancellable* cancellable) {
    GError* error = nullptr;
    _service = secret_service_get_sync(SECRET_SERVICE_NONE, cancellable, &error);
    if (!_service) {
      problem = withReason("no keyring", &error);
      return;
    }
    GHashTable* attributes = account
                                 ? secret_attributes_build(genericSchema(), "service", serviceName.c_str(), "account",
                                                           account->c_str(), nullptr)
                                 : secret_attributes_build(genericSchema(), "service", serviceName.c_str(), nullptr);
    _list = secret_service_search_sync(_service, genericSchema(), attributes, SECRET_SEARCH_ALL, cancellable, &error);
    g_hash_table_unref(attributes);
    if (error) problem = withReason("keyring search failed", &error);
    for (GList* it = _list; it; it = it->next) items.push_back(SECRET_ITEM(it->data));
    std::sort(items.begin(), items.end(), olderThan);
  }
  ~ItemSearch() {
    g_list_free_full(_list, g_object_unref);
    if (_service) g_object_unref(_service);
  }
  ItemSearch(const ItemSearch&) = delete;
  ItemSearch& operator=(const ItemSearch&) = delete;

  bool connected() const { return _service != nullptr; }

  // Borrowed from _list, which holds the references: the pointers are valid only while this
  // ItemSearch lives. That is also why copying is disabled.
  std::vector<SecretItem*> items;
  std::string problem;

 private:
  SecretService* _service = nullptr;
  GList* _list = nullptr;
};

std::optional<std::string> accountOf(SecretItem* item) {
  std::optional<std::string> account;
  GHashTable* attributes = secret_item_get_attributes(item);
  // The text belongs to the table, so it is copied into the string before the table is released.
  // An item without the attribute gives nothing.
  if (auto* text = static_cast<const char*>(g_hash_table_lookup(attributes, "account"))) account = text;
  g_hash_table_unref(attributes);
  return account;
}

// Account and password of the oldest found item.
KeychainLookup lookUp(const std::string& serviceName, const std::string* account, GCancellable* cancellable) {
  // The account is filled in only after the secret has loaded, and the password only when there is
  // an account, so a caller never gets a password without its account. An account can come without
  // a password, for instance when the bytes are not UTF-8; problem then says why.
  KeychainLookup result;
  ItemSearch search(serviceName, account, cancellable);
  result.problem = search.problem;
  if (search.items.empty()) return result;
  SecretItem* item = search.items.front();
  if (secret_item_get_locked(item)) {
    // A locked keyring gives no credentials at all, not half of them.
    result.problem = "the keyring is locked";
    return result;
  }
  GError* error = nullptr;
  // The list exists only because the load call takes one. Freeing it releases the node, not the
  // item, which the search still owns.
  GList* one = g_list_append(nullptr, item);
  if (!secret_item_load_secrets_sync(one, cancellable, &error))
    result.problem = withReason("could not read the keyring item", &error);
  else
    result.account = accountOf(item);
  g_list_free(one);
  if (SecretValue* value = result.account ? secret_item_get_secret(item) : nullptr) {
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    if (g_utf8_validate(bytes, static_cast<gssize>(length), nullptr))
      result.password = std::string(bytes, length);
    else
      result.problem = "the keyring item's password is not UTF-8 text";
    secret_value_unref(value);
  }
  return result;
}

std::string deleteItems(const std::vector<SecretItem*>& items, GCancellable* cancellable) {
  for (SecretItem* item : items) {
    GError* error = nullptr;
    if (!secret_item_delete_sync(item, cancellable, &error))
      return withReason("could not delete a keyring item", &error);
  }
  return "";
}

std::string storeItem(const std::string& serviceName, const std::string& account, const std::string& password,
                      GCancellable* cancellable) {
  ItemSearch search(serviceName, &account, cancellable);
  if (!search.connected()) return search.problem;
  GError* error = nullptr;
  if (search.items.empty()) {
    if (!secret_password_store_sync(genericSchema(), SECRET_COLLECTION_DEFAULT, serviceName.c_str(), password.c_str(),
                                    cancellable, &error, "service", serviceName.c_str(), "account", account.c_str(),
                                    nullptr))
      return withReason("could not store the keyring item", &error);
    return "";
  }
  // The oldest item is overwritten in place because lookUp reads that one. With items created at
  // 10, 20 and 30, the first gets the new password and the other two are deleted.
  SecretItem* item = search.items.front();
  if (secret_item_get_locked(item)) return "the keyring is locked";
  SecretValue* value = secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain");
  const bool stored = secret_item_set_secret_sync(item, value, cancellable, &error);
  secret_value_unref(value);
  if (!stored) return withReason("could not store the keyring item", &error);
  // Duplicates go only after the new password is stored, so a failure before this point loses
  // nothing. An error from here means that the password was stored but a duplicate remains.
  return deleteItems({search.items.begin() + 1, search.items.end()}, cancellable);
}

// Runs `work` on a thread of its own so that the caller can stop waiting
// for a keyring that does not answer; the thread ends on its own once the
// cancellation reaches its call.
template <typename Result>
Result boundedCall(std::function<Result(GCancellable*)> work, std::chrono::milliseconds timeout,
                   Result (*failure)(const std::string& problem)) {
  struct Pending {
    Mutex mutex;
    CondVar done;
    bool finished GUARDED_BY(mutex) = false;
    Result result GUARDED_BY(mutex){};
    GCancellable* cancellable = g_cancellable_new();
    ~Pending() { g_object_unref(cancellable); }
  };
  auto pending = std::make_shared<Pending>();
  // GLib deadlocks when one thread registers the D-Bus connection's type
  // while another, in the class set-up of libsecret's proxy, waits for it:
  // registered here first, the keyring's thread only ever finds it made.
  g_type_ensure(G_TYPE_DBUS_CONNECTION);
  try {
    std::thread([pending, work = std::move(work)] {
      Result result = work(pending->cancellable);
      MutexLock lock(pending->mutex);
      pending->result = std::move(result);
      pending->finished = true;
      pending->done.notifyAll();
    }).detach();
  } catch (const std::system_error&) {
    return failure("could not start the keyring call");
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(pending->mutex);
  while (!pending->finished && pending->done.waitUntil(pending->mutex, deadline)) {
  }
  if (!pending->finished) {
    g_cancellable_cancel(pending->cancellable);
    return failure("the keyring did not answer in time");
  }
  return std::move(pending->result);
}

// These three put boundedCall's own failures into each result type, so callers handle a timeout
// like any other problem.
KeychainLookup lookupFailure(const std::string& problem) { return {std::nullopt, std::nullopt, problem}; }
KeychainAccounts accountsFailure(const std::string& problem) { return {{}, problem}; }
std::string writeFailure(const std::string& problem) { return problem; }

}  // namespace

// The null account matches every account, so this gives the oldest item of the whole service. The
// lambda copies the name because the thread may outlive this call; a reference would dangle after
// a timeout.
KeychainLookup Keychain::firstAccount(const std::string& service, std::chrono::milliseconds timeout) {
  return boundedCall<KeychainLookup>([service](GCancellable* c) { return lookUp(service, nullptr, c); }, timeout,
                                     lookupFailure);
}

KeychainLookup Keychain::password(const std::string& service, const std::string& account,
                                  std::chrono::milliseconds timeout) {
  // &account points at the lambda's own copy, which lives until the work has ended.
  return boundedCall<KeychainLookup>([service, account](GCancellable* c) { return lookUp(service, &account, c); },
                                     timeout, lookupFailure);
}

KeychainAccounts Keychain::accounts(const std::string& service, std::chrono::milliseconds timeout) {
  return boundedCall<KeychainAccounts>(
      [service](GCancellable* c) {
        KeychainAccounts result;
        ItemSearch search(service, nullptr, c);
        result.problem = search.problem;
        // Reads attributes only and does not look at the lock, so no secret is loaded. Accounts
        // come oldest item first, and one held by two items is listed twice.
        for (SecretItem* item : search.items)
          if (auto account = accountOf(item)) result.accounts.push_back(*account);
        return result;
      },
      timeout, accountsFailure);
}

std::string Keychain::store(const std::string& service, const std::string& account, const std::string& password,
                            std::chrono::milliseconds timeout) {
  return boundedCall<std::string>(
      [service, account, password](GCancellable* c) { return storeItem(service, account, password, c); }, timeout,
      writeFailure);
}

std::string Keychain::remove(const std::string& service, const std::string& account,
                             std::chrono::milliseconds timeout) {
  return boundedCall<std::string>(
      [service, account](GCancellable* c) {
        ItemSearch search(service, &account, c);
        // A failed search must not pass for a removal, so its problem is returned. Finding no item
        // is success, and duplicates are all deleted.
        if (!search.connected() || !search.problem.empty()) return search.problem;
        return deleteItems(search.items, c);
      },
      timeout, writeFailure);
}

}  // namespace Tarnwick
