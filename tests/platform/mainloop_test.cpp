// Posting to the main thread and timers on a real GLib main loop.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/MainLoop.h"
#include "platform/Timer.h"

namespace Tarnwick {
namespace {

// Runs the main loop until the test quits it; a stuck test fails after a
// generous bound instead of hanging.
void runLoop() {
  bool stuck = false;
  // The callback holds a reference to the local flag and would quit whichever loop is running, so
  // the guard must not outlive this call.
  std::shared_ptr<Timer> guard = Timer::scheduledTimer(30, false, [&](Timer&) {
    stuck = true;
    MainLoop::quit();
  });
  MainLoop::run();
  // Without this, the guard of a finished test could fire up to 30 s later, write to a dead stack
  // frame and end the loop of another test.
  guard->invalidate();
  EXPECT_FALSE(stuck) << "the main loop was not quit";
}

TEST(MainLoop, PostIsNeverInline) {
  std::vector<int> order;
  MainLoop::postToMainThread([&] {
    order.push_back(2);
    // A post from inside a posted callback waits as well: 3 is pushed before this callback
    // returns, and 4 only in a later one.
    MainLoop::postToMainThread([&] {
      order.push_back(4);
      MainLoop::quit();
    });
    order.push_back(3);
  });
  order.push_back(1);
  runLoop();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(MainLoop, PostsFromWorkersRunOnTheMainThreadInOrder) {
  constexpr int kThreads = 4, kPosts = 200;
  const std::thread::id mainThread = std::this_thread::get_id();
  std::vector<std::vector<int>> seen(kThreads);
  // Neither this counter nor the flag below is atomic: they are touched by the callbacks alone,
  // which run on one thread if the rule under test holds.
  int remaining = kThreads * kPosts;
  bool allOnMain = true;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int n = 0; n < kPosts; ++n) {
        // t and n are captured by value because the worker's loop has usually moved on by the time
        // the callback runs.
        MainLoop::postToMainThread([&, t, n] {
          allOnMain = allOnMain && std::this_thread::get_id() == mainThread;
          seen[t].push_back(n);
          // The last of 4 * 200 = 800 callbacks ends the loop, so no worker still has anything to
          // post when they are joined.
          if (--remaining == 0) MainLoop::quit();
        });
      }
    });
  }
  runLoop();
  for (auto& worker : workers) worker.join();
  EXPECT_TRUE(allOnMain);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), size_t(kPosts));
    // The order is promised per worker; how posts of different workers interleave is left open.
    for (int n = 0; n < kPosts; ++n) EXPECT_EQ(seen[t][n], n);
  }
}

TEST(MainLoop, QuitBeforeRunReturnsAtOnce) {
  // The join makes sure the quit comes before run, which must remember it and not wait.
  std::thread([] { MainLoop::quit(); }).join();
  MainLoop::run();
  // Only once: the next run waits for its own quit.
  bool ran = false;
  MainLoop::postToMainThread([&] {
    ran = true;
    MainLoop::quit();
  });
  runLoop();
  EXPECT_TRUE(ran);
}

TEST(Timer, OneShotFiresOnceEvenWithoutAHandle) {
  int fired = 0;
  std::weak_ptr<Timer> weak;
  {
    std::shared_ptr<Timer> timer = Timer::scheduledTimer(0.001, false, [&](Timer& t) {
      ++fired;
      EXPECT_FALSE(t.repeats());
    });
    weak = timer;
  }
  EXPECT_FALSE(weak.expired()) << "the main loop keeps a scheduled timer";
  // 50 ms against an interval of 1 ms leaves ample time for a wrong second firing to show in the
  // count.
  Timer::scheduledTimer(0.05, false, [](Timer&) { MainLoop::quit(); });
  runLoop();
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(weak.expired()) << "a fired one-shot timer is released";
}

TEST(Timer, RepeatingTimerThatInvalidatesItselfRunsOnce) {
  int fired = 0;
  // The only shared handle is the temporary returned here, so from now on the main loop alone
  // keeps the timer alive.
  std::weak_ptr<Timer> weak = Timer::scheduledTimer(0.001, true, [&](Timer& t) {
    ++fired;
    EXPECT_TRUE(t.repeats());
    // The timer is invalidated within its own callback and used again afterwards, so it has to
    // live until the callback returns. The second invalidate must do nothing.
    t.invalidate();
    EXPECT_FALSE(t.isValid());
    t.invalidate();
    // Quit only after further periods could have passed.
    Timer::scheduledTimer(0.05, false, [](Timer&) { MainLoop::quit(); });
  });
  runLoop();
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(weak.expired());
}

TEST(Timer, RepeatsUntilInvalidated) {
  int fired = 0;
  std::shared_ptr<Timer> timer = Timer::scheduledTimer(0.001, true, [&](Timer& t) {
    if (++fired == 3) {
      t.invalidate();
      MainLoop::quit();
    }
  });
  EXPECT_TRUE(timer->isValid());
  EXPECT_DOUBLE_EQ(timer->interval(), 0.001);
  runLoop();
  EXPECT_EQ(fired, 3);
  EXPECT_FALSE(timer->isValid());
}

TEST(Timer, InvalidatedBeforeFiringNeverFires) {
  bool fired = false;
  // With interval 0 the timer is due as soon as the loop runs, so only the invalidation can hold
  // it back.
  std::shared_ptr<Timer> timer = Timer::scheduledTimer(0, false, [&](Timer&) { fired = true; });
  timer->invalidate();
  EXPECT_FALSE(timer->isValid());
  // The quit timer is made from inside the loop, which then runs 20 ms more: time enough for the
  // first timer to fire if it were still scheduled.
  MainLoop::postToMainThread([] { Timer::scheduledTimer(0.02, false, [](Timer&) { MainLoop::quit(); }); });
  runLoop();
  EXPECT_FALSE(fired);
}

}  // namespace
}  // namespace Tarnwick
