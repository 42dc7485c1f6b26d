// A timer on the main loop that calls a function with itself at each firing.
// The main loop keeps a scheduled timer alive: a caller may drop its handle
// and the timer still fires. A one-shot timer goes after its firing, a
// repeating one when it is invalidated (also from inside its own function).
#pragma once

#include <functional>
#include <memory>

typedef struct _GSource GSource;

namespace Tarnwick {

class Timer : public std::enable_shared_from_this<Timer> {
 public:
  using Function = std::function<void(Timer&)>;

  // Schedules a timer on the main loop (GLib default main context) that
  // fires after `seconds` and, when `repeats`, every `seconds` after that.
  // REQUIRES: seconds >= 0.
  static std::shared_ptr<Timer> scheduledTimer(double seconds, bool repeats, Function function);

  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Stops the timer for good; it never fires again. Safe to repeat and safe
  // from inside the timer's own function. Call on the main thread.
  void invalidate();
  bool isValid() const;

  double interval() const { return _seconds; }
  bool repeats() const { return _repeats; }

 private:
  Timer(double seconds, bool repeats, Function function);
  static int fire(void* data);

  const double _seconds;
  const bool _repeats;
  Function _function;
  GSource* _source = nullptr;  // a reference of ours while scheduled
};

}  // namespace Tarnwick
