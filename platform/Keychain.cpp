#include "platform/Keychain.h"

#include <algorithm>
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
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Item paths of one collection are numbered in creation order; a shorter
// number is an older item when two share the same creation second.
bool olderThan(SecretItem* a, SecretItem* b) {
  guint64 ca = secret_item_get_created(a), cb = secret_item_get_created(b);
  if (ca != cb) return ca < cb;
  std::string pa = g_dbus_proxy_get_object_path(G_DBUS_PROXY(a));
  std::string pb = g_dbus_proxy_get_object_path(G_DBUS_PROXY(b));
  return pa.size() != pb.size() ? pa.size() < pb.size() : pa < pb;
}

// The lookup itself; runs on a thread of its own so that the caller can stop
// waiting for a keyring that does not answer.
KeychainLookup lookUp(const std::string& serviceName, GCancellable* cancellable) {
  KeychainLookup result;
  // Sync calls run a private main context, so no other source of this thread
  // (there is none) is dispatched while we wait.
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, cancellable, &error);
  if (!service) {
    result.problem = std::string("no keyring: ") + (error ? error->message : "unknown error");
    g_clear_error(&error);
    return result;
  }
  GHashTable* attributes = secret_attributes_build(genericSchema(), "service", serviceName.c_str(), nullptr);
  // Neither SECRET_SEARCH_UNLOCK (it may prompt) nor LOAD_SECRETS (done below
  // for the one item we use).
  GList* items = secret_service_search_sync(service, genericSchema(), attributes, SECRET_SEARCH_ALL, cancellable,
                                            &error);
  g_hash_table_unref(attributes);
  if (error) {
    result.problem = std::string("keyring search failed: ") + error->message;
    g_clear_error(&error);
  }
  std::vector<SecretItem*> found;
  for (GList* it = items; it; it = it->next) found.push_back(SECRET_ITEM(it->data));
  auto oldest = std::min_element(found.begin(), found.end(), olderThan);
  if (oldest != found.end()) {
    SecretItem* item = *oldest;
    if (secret_item_get_locked(item)) {
      // A locked keyring gives no credentials at all, not half of them.
      result.problem = "the keyring is locked";
    } else {
      GList* one = g_list_append(nullptr, item);
      if (!secret_item_load_secrets_sync(one, cancellable, &error)) {
        result.problem = std::string("could not read the keyring item: ") + (error ? error->message : "unknown");
        g_clear_error(&error);
      } else {
        GHashTable* itemAttributes = secret_item_get_attributes(item);
        if (auto* account = static_cast<const char*>(g_hash_table_lookup(itemAttributes, "account")))
          result.account = account;
        g_hash_table_unref(itemAttributes);
      }
      if (SecretValue* value = result.account ? secret_item_get_secret(item) : nullptr) {
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        if (g_utf8_validate(bytes, static_cast<gssize>(length), nullptr))
          result.password = std::string(bytes, length);
        else
          result.problem = "the keyring item's password is not UTF-8 text";
        secret_value_unref(value);
      }
      g_list_free(one);
    }
  }
  g_list_free_full(items, g_object_unref);
  g_object_unref(service);
  return result;
}

struct PendingLookup {
  Mutex mutex;
  CondVar done;
  bool finished GUARDED_BY(mutex) = false;
  KeychainLookup result GUARDED_BY(mutex);
  GCancellable* cancellable = g_cancellable_new();
  ~PendingLookup() { g_object_unref(cancellable); }
};

}  // namespace

KeychainLookup Keychain::firstAccount(const std::string& service, std::chrono::milliseconds timeout) {
  auto pending = std::make_shared<PendingLookup>();
  try {
    std::thread([pending, service] {
      KeychainLookup result = lookUp(service, pending->cancellable);
      MutexLock lock(pending->mutex);
      pending->result = std::move(result);
      pending->finished = true;
      pending->done.notifyAll();
    }).detach();
  } catch (const std::system_error&) {
    return {std::nullopt, std::nullopt, "could not start the keyring lookup"};
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(pending->mutex);
  while (!pending->finished && pending->done.waitUntil(pending->mutex, deadline)) {
  }
  if (!pending->finished) {
    // The thread ends on its own once the cancellation reaches its call.
    g_cancellable_cancel(pending->cancellable);
    return {std::nullopt, std::nullopt, "the keyring did not answer in time"};
  }
  return std::move(pending->result);
}

}  // namespace Tarnwick
