// The main thread's event loop: the GLib default main context. The service
// runs it with `run`; the settings application's toolkit runs the same
// context, so posting and timers work there as well.
#pragma once

#include <functional>

namespace Tarnwick {

class MainLoop {
 public:
  // Runs the default main context until `quit`. A `quit` that came before
  // `run` (for instance from a signal during start-up) makes `run` return at once.
  static void run();
  // Safe from any thread and from a signal-handling source.
  static void quit();

  // Queues `work` to run once on the main loop, from any thread. Never runs
  // it inline, even when called on the main thread. Work that never runs
  // (the loop is gone) is destroyed with its captures.
  static void postToMainThread(std::function<void()> work);
};

}  // namespace Tarnwick
