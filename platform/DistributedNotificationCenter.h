// Notifications between the service and the settings application, carried
// as one broadcast signal on the D-Bus session bus:
//   object path /org/tarnwick/Tarnwick,
//   interface   org.tarnwick.Tarnwick.DistributedNotifications,
//   member      Notification (s name, b hasObject, s object).
// Observers match the name (arg0) from any sender and run on the main loop.
// Without a session bus the center says so once on stderr; posting then does
// nothing and observers are never called.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace Tarnwick {

inline constexpr char kNotificationObjectPath[] = "/org/tarnwick/Tarnwick";
inline constexpr char kNotificationInterface[] = "org.tarnwick.Tarnwick.DistributedNotifications";
inline constexpr char kNotificationMember[] = "Notification";

class DistributedNotificationCenter {
 public:
  using Observer = std::function<void(const std::string& name, const std::optional<std::string>& object)>;

  // The process's center, connected on first use.
  static DistributedNotificationCenter& defaultCenter();

  // True when the session bus was reached.
  bool isConnected();
  // Connects now, if not yet, giving up after `timeout` instead of the
  // usual few seconds: for a program that must show itself at once. True
  // when the session bus was reached (now or before).
  bool connectWithin(std::chrono::milliseconds timeout);

  // Calls `observer` on the main loop for every notification named `name`.
  // Returns a token for removeObserver; 0 without a bus.
  // REQUIRES: called on the main thread (the thread of the default context).
  unsigned addObserver(const std::string& name, Observer observer);
  void removeObserver(unsigned token);

  // Sends from any thread without waiting for the bus. An object that is
  // not valid UTF-8 is left out (hasObject false); a name that is not valid
  // UTF-8 is not sent.
  void post(const std::string& name, const std::optional<std::string>& object = std::nullopt);

  // Waits, at most `timeoutMs`, until what was posted has left the process.
  void flush(unsigned timeoutMs = 2000);

  // The shared session-bus connection (not owned), or nullptr without a bus.
  GDBusConnection* connection();

 private:
  DistributedNotificationCenter() = default;
  void connectOnce(std::chrono::milliseconds timeout);

  std::once_flag _connectOnce;
  GDBusConnection* _connection = nullptr;  // set once by connectOnce
  std::atomic<bool> _postFailing{false};
};

}  // namespace Tarnwick
