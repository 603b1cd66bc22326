/*
 * Checks the replaceable clock behind sleeps, timed waits and wall time. Most tests install a
 * virtual clock, start tasks that sleep or wait, and let them register as waiters before moving
 * time by hand. Advancing then wakes those whose deadline is reached, while a change of value or
 * an abort wakes a waiter with time standing still. The limits given when waiting for a task run
 * in real time and merely keep a broken test from hanging.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "core/clock.hpp"
#include "flag.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

using namespace taloma;
using rt::testing::Flag;

namespace {
constexpr std::uint64_t kStart = 1'700'000'000'000;

class VirtualTime : public ::testing::Test {
 protected:
  std::shared_ptr<rt::VirtualClock> clock_ = std::make_shared<rt::VirtualClock>(kStart);
  // Declared after the clock because members are initialised in order and this one uses it. It is
  // destroyed first, so the earlier clock is back before the fixture lets go of the virtual one.
  rt::ScopedClock scope_{clock_};
};
}  // namespace

TEST(Clock, SetClockRedirectsTheWallClockAndScopedClockRestoresIt) {
  auto before = core::now_unix_ms();
  {
    rt::ScopedClock scope(std::make_shared<rt::VirtualClock>(5000));
    EXPECT_EQ(core::now_unix_ms(), 5000u);
    EXPECT_EQ(rt::clock().now_unix_ms(), 5000u);
  }
  // Wall time is back, so it cannot be compared for equality; it just must not lie before the
  // first reading, as 5000 would.
  EXPECT_GE(core::now_unix_ms(), before);
  EXPECT_EQ(rt::clock_ptr(), rt::system_clock());
}

TEST(Clock, SystemWaitWakesOnNotifyAndOnStop) {
  auto c = rt::system_clock();
  std::mutex m;
  std::condition_variable_any cv;
  bool ready = false;
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
      // Set under the mutex the waiter uses, so the change cannot slip in between its check of the
      // condition and its going to sleep.
      std::lock_guard lock(m);
      ready = true;
    }
    cv.notify_all();
  });
  {
    std::unique_lock lock(m);
    // True means that the condition held, and it comes long before the 60 seconds are up. The
    // second wait below gives false because it was stopped with its condition unmet.
    EXPECT_TRUE(c->wait_for(lock, cv, 60000, {}, [&] { return ready; }));
  }
  setter.join();

  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  {
    std::unique_lock lock(m);
    EXPECT_FALSE(c->wait_for(lock, cv, 60000, stop.get_token(), [] { return false; }));
  }
  stopper.join();
  EXPECT_FALSE(c->sleep_ms(60000, stop.get_token()));
  EXPECT_TRUE(c->sleep_ms(0, {}));
  EXPECT_TRUE(c->sleep_ms(1, {}));
}

TEST_F(VirtualTime, HourLongPeriodicLoopRunsInVirtualTime) {
  // With auto-advance the test does not move time itself. The 720 sleeps of 5000 ms add up to
  // 3,600,000 ms, one hour, which the clock must show exactly at the end.
  clock_->set_auto_advance(true);
  auto iterations = std::make_shared<std::atomic<int>>(0);
  auto loop = rt::spawn([iterations] {
    for (int i = 0; i < 720; ++i) {
      if (!rt::sleep_ms(5000)) return;
      ++*iterations;
    }
  });
  ASSERT_TRUE(loop.wait_for_ms(30000));
  EXPECT_EQ(*iterations, 720);
  EXPECT_EQ(clock_->monotonic_ms(), 3'600'000u);
  EXPECT_EQ(core::now_unix_ms(), kStart + 3'600'000);
}

TEST_F(VirtualTime, AdvanceWakesOnlyDueSleepers) {
  struct Sleeper {
    std::uint64_t ms;
    rt::TaskHandle handle;
    std::shared_ptr<std::atomic<std::uint64_t>> woke_at = std::make_shared<std::atomic<std::uint64_t>>(0);
  };
  std::vector<Sleeper> sleepers{{300, {}}, {100, {}}, {200, {}}};
  for (auto& s : sleepers) {
    s.handle = rt::spawn([ms = s.ms, woke = s.woke_at] {
      if (rt::sleep_ms(ms)) *woke = core::now_unix_ms();
    });
  }
  // The sleepers must have registered before time moves. One that started after the advance would
  // count its delay from 250 and not wake where the test expects.
  ASSERT_TRUE(clock_->wait_for_waiters(3));
  EXPECT_EQ(clock_->next_wake_ms(), 100u);
  clock_->advance(250);
  ASSERT_TRUE(sleepers[1].handle.wait_for_ms(10000));
  ASSERT_TRUE(sleepers[2].handle.wait_for_ms(10000));
  // A lower bound, because the task reads the clock after waking, when the advance may have moved
  // on as far as 250.
  EXPECT_GE(*sleepers[1].woke_at, kStart + 100);
  EXPECT_GE(*sleepers[2].woke_at, kStart + 200);
  EXPECT_FALSE(sleepers[0].handle.is_finished());
  EXPECT_EQ(clock_->waiters(), 1u);
  EXPECT_EQ(clock_->monotonic_ms(), 250u);
  // The next wake time is a point on the clock, not the time left: 300, although 50 ms remain.
  EXPECT_EQ(clock_->next_wake_ms(), 300u);

  clock_->advance(50);
  ASSERT_TRUE(sleepers[0].handle.wait_for_ms(10000));
  // Exact this time, because the advance ends at 250 + 50 = 300 and nothing moves the clock
  // afterwards.
  EXPECT_EQ(*sleepers[0].woke_at, kStart + 300);
  EXPECT_EQ(clock_->waiters(), 0u);
  EXPECT_EQ(clock_->next_wake_ms(), std::nullopt);
}

// Each timed wait notes the time it first sees its deadline reached, from inside the wait; one
// advance past all deadlines must wake them one by one at their own deadlines.
TEST_F(VirtualTime, AdvanceWakesInDeadlineOrder) {
  // Out of order on purpose, so waking in the order of registration would give a different list
  // from waking by deadline.
  const std::uint64_t timeouts[] = {400, 100, 300, 200};
  std::mutex seen_mutex;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;  // (timeout, time seen)
  std::vector<std::unique_ptr<rt::Watch<int>>> watches;
  std::vector<rt::TaskHandle> tasks;
  for (auto timeout : timeouts) {
    watches.push_back(std::make_unique<rt::Watch<int>>(0));
    auto* w = watches.back().get();
    tasks.push_back(rt::spawn([w, timeout, &seen_mutex, &seen] {
      bool noted = false;
      // The condition is used as a probe. It returns false each time, so the wait can end by its
      // timeout alone, and it notes the first check made at or after the deadline.
      auto r = w->wait_until(
          [&](const int&) {
            auto now = rt::clock().monotonic_ms();
            if (!noted && now >= timeout) {
              noted = true;
              std::lock_guard lock(seen_mutex);
              seen.emplace_back(timeout, now);
            }
            return false;
          },
          timeout);
      EXPECT_FALSE(r.has_value());
    }));
  }
  ASSERT_TRUE(clock_->wait_for_waiters(4));
  clock_->advance(1000);
  for (auto& t : tasks) ASSERT_TRUE(t.wait_for_ms(10000));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> expected{{100, 100}, {200, 200}, {300, 300}, {400, 400}};
  // A clock that jumped straight to 1000 would record pairs such as (100, 1000). Equal numbers
  // show that time stopped at each deadline until its waiter had looked.
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(clock_->monotonic_ms(), 1000u);
}

TEST_F(VirtualTime, WatchWaitTimesOutInVirtualTime) {
  rt::Watch<int> watch(0);
  auto result = std::make_shared<std::atomic<int>>(-2);
  auto waiter = rt::spawn([&watch, result] {
    auto r = watch.wait_until([](const int& v) { return v == 9; }, 1000);
    *result = r ? *r : -1;
  });
  ASSERT_TRUE(clock_->wait_for_waiters(1));
  // One millisecond short of the deadline, so the task must still be waiting.
  clock_->advance(999);
  EXPECT_FALSE(waiter.wait_for_ms(50));
  EXPECT_EQ(clock_->waiters(), 1u);
  watch.set(3);  // a change that does not satisfy the wait
  EXPECT_FALSE(waiter.wait_for_ms(50));
  // The set above did not restart the timeout: the deadline stays at 1000, and 999 + 1 reaches it.
  clock_->advance(1);
  ASSERT_TRUE(waiter.wait_for_ms(10000));
  // The value -1 stands for a wait that ended without a result, while -2 would mean that the task
  // never stored one.
  EXPECT_EQ(*result, -1);
  EXPECT_EQ(clock_->waiters(), 0u);
}

TEST_F(VirtualTime, WatchWakesOnSetAndOnAbort) {
  rt::Watch<int> watch(0);
  auto result = std::make_shared<std::atomic<int>>(-2);
  auto waiter = rt::spawn([&watch, result] {
    auto r = watch.wait_until([](const int& v) { return v == 9; }, 60000);
    *result = r ? *r : -1;
  });
  ASSERT_TRUE(clock_->wait_for_waiters(1));
  watch.set(9);
  ASSERT_TRUE(waiter.wait_for_ms(10000));
  EXPECT_EQ(*result, 9);
  // One call to set has raised the version from 0 to 1.
  EXPECT_EQ(watch.version(), 1u);

  auto changed = std::make_shared<std::atomic<int>>(-1);
  // Waits for a version other than the one just seen. Nothing sets the value again, so the abort
  // is what ends this wait.
  auto cancelled = rt::spawn([&watch, changed] { *changed = watch.wait_changed(1, 60000) ? 1 : 0; });
  ASSERT_TRUE(clock_->wait_for_waiters(1));
  cancelled.abort();
  ASSERT_TRUE(cancelled.wait_for_ms(10000));
  EXPECT_EQ(*changed, 0);
  EXPECT_EQ(cancelled.outcome(), rt::TaskOutcome::Aborted);
  EXPECT_EQ(clock_->monotonic_ms(), 0u);  // nothing moved time
}

TEST_F(VirtualTime, AbortWakesAVirtualSleep) {
  auto slept = std::make_shared<std::atomic<int>>(-1);
  auto task = rt::spawn([slept] { *slept = rt::sleep_ms(5000) ? 1 : 0; });
  ASSERT_TRUE(clock_->wait_for_waiters(1));
  task.abort();
  ASSERT_TRUE(task.wait_for_ms(10000));
  // An aborted sleep reports false, stored as 0. The starting value -1 would show that the task
  // never got past the sleep.
  EXPECT_EQ(*slept, 0);
  // The aborted sleeper must also leave the clock's list, or later waits for a number of waiters
  // would count it.
  EXPECT_EQ(clock_->waiters(), 0u);
}
