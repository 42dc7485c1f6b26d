// Tells when anything changes an item of the user's keyring: the Secret
// Service's signals ItemCreated, ItemChanged and ItemDeleted of any of its
// collections, on the session bus. The signals name an item, not what it
// holds: a listener reads the items it cares about again. Without a session
// bus nothing is ever told.
#pragma once

#include <functional>

namespace Tarnwick {

class KeychainWatch {
 public:
  // `changed` runs on the main loop after each signal.
  // REQUIRES: made and destroyed on the main thread.
  explicit KeychainWatch(std::function<void()> changed);
  ~KeychainWatch();
  KeychainWatch(const KeychainWatch&) = delete;
  KeychainWatch& operator=(const KeychainWatch&) = delete;

 private:
  std::function<void()> _changed;
  unsigned _subscription = 0;
};

}  // namespace Tarnwick
