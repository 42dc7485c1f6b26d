/*
 * Runs a function from GLib's default main context after a delay, once or repeatedly.
 * scheduledTimer gives the source a heap-allocated shared_ptr to the timer, and the timer holds a
 * reference to the source. Destroying the source, through invalidate or after a one-shot firing,
 * breaks that cycle.
 */
#include "platform/Timer.h"

#include <cmath>

#include <glib.h>

namespace Tarnwick {

namespace {

// The main loop's own reference to a scheduled timer.
void releaseTimer(gpointer data) { delete static_cast<std::shared_ptr<Timer>*>(data); }

// Rounds up so that a fraction is not cut off: 0.0015 s becomes 2 ms. The negated test also sends
// NaN to 0.
guint milliseconds(double seconds) {
  double ms = std::ceil(seconds * 1000.0);
  if (!(ms > 0)) return 0;
  return ms >= double(G_MAXUINT) ? G_MAXUINT : static_cast<guint>(ms);
}

}  // namespace

Timer::Timer(double seconds, bool repeats, Function function)
    : _seconds(seconds), _repeats(repeats), _function(std::move(function)) {}

Timer::~Timer() {
  if (_source) g_source_unref(_source);
}

std::shared_ptr<Timer> Timer::scheduledTimer(double seconds, bool repeats, Function function) {
  std::shared_ptr<Timer> timer(new Timer(seconds, repeats, std::move(function)));
  timer->_source = g_timeout_source_new(milliseconds(seconds));
  g_source_set_callback(timer->_source, &Timer::fire, new std::shared_ptr<Timer>(timer), releaseTimer);
  g_source_attach(timer->_source, nullptr);
  return timer;
}

int Timer::fire(void* data) {
  // Keeps the timer alive even when its function invalidates it.
  std::shared_ptr<Timer> timer = *static_cast<std::shared_ptr<Timer>*>(data);
  if (timer->_function) timer->_function(*timer);
  if (!timer->_repeats || !timer->isValid()) {
    timer->invalidate();
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void Timer::invalidate() {
  // Our reference is kept until the destructor, so isValid can still query the destroyed source.
  if (_source && !g_source_is_destroyed(_source)) g_source_destroy(_source);
}

bool Timer::isValid() const { return _source && !g_source_is_destroyed(_source); }

}  // namespace Tarnwick
