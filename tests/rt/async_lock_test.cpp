/*
 * Checks a lock whose single permit is held by a movable guard, so it can be passed between
 * threads. The permit returns when its guard is released, destroyed or assigned over. Tasks wait
 * for it in lock, which gives an empty result when the task is aborted; try_lock gives one at once
 * if the permit is taken.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "flag.hpp"
#include "rt/async_lock.hpp"
#include "rt/task.hpp"

using namespace taloma;
using rt::testing::Flag;

TEST(AsyncLock, TryLockRefusesWhileHeld) {
  rt::AsyncLock lock;
  auto first = lock.try_lock();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->owns());
  EXPECT_TRUE(lock.is_locked());
  EXPECT_FALSE(lock.try_lock());

  // Moving keeps the one permit; the moved-from guard owns nothing and releases nothing.
  rt::AsyncLock::Guard moved = std::move(*first);
  EXPECT_FALSE(first->owns());
  // Destroys the moved-from guard. If it still believed it owned the permit, the lock would become
  // free here while "moved" is in use.
  first.reset();
  EXPECT_TRUE(lock.is_locked());
  EXPECT_FALSE(lock.try_lock());

  moved.release();
  EXPECT_FALSE(moved.owns());
  EXPECT_FALSE(lock.is_locked());
  moved.release();  // twice is harmless
  auto again = lock.try_lock();
  ASSERT_TRUE(again);

  // Assigning over a guard gives its permit back first.
  rt::AsyncLock other;
  auto g = other.try_lock();
  *g = std::move(*again);
  // The guard now holds the permit of the first lock, so its own lock is free and the first stays
  // locked.
  EXPECT_FALSE(other.is_locked());
  EXPECT_TRUE(lock.is_locked());
}

TEST(AsyncLock, GuardReleasedOnAnotherThreadLetsTheWaiterIn) {
  rt::AsyncLock lock;
  auto held = lock.try_lock();
  ASSERT_TRUE(held);
  auto got = std::make_shared<std::atomic<bool>>(false);
  auto waiter = rt::spawn([&lock, got] {
    auto g = lock.lock();
    *got = g.has_value();
  });
  EXPECT_FALSE(waiter.wait_for_ms(50));
  // The guard moves into the thread's function, which must be mutable because release changes the
  // guard.
  std::thread releaser([g = std::move(*held)]() mutable { g.release(); });
  releaser.join();
  ASSERT_TRUE(waiter.wait_for_ms(10000));
  EXPECT_TRUE(*got);
  EXPECT_FALSE(lock.is_locked());  // the waiter's guard went out of scope
}

TEST(AsyncLock, AbortWhileWaitingGivesNothingAndKeepsTheLockHeld) {
  rt::AsyncLock lock;
  auto held = lock.try_lock();
  auto result = std::make_shared<std::atomic<int>>(-1);
  auto started = Flag::make();
  auto waiter = rt::spawn([&lock, result, started] {
    // Set just before the call to lock, so the abort may come shortly before the wait or during
    // it. Both must give an empty result.
    started->set();
    *result = lock.lock().has_value() ? 1 : 0;
  });
  ASSERT_TRUE(started->wait());
  waiter.abort();
  ASSERT_TRUE(waiter.wait_for_ms(10000));
  EXPECT_EQ(*result, 0);
  EXPECT_TRUE(lock.is_locked());
  held.reset();
  EXPECT_FALSE(lock.is_locked());
}

TEST(AsyncLock, OnePermitUnderContention) {
  rt::AsyncLock lock;
  int counter = 0;  // guarded only by the async lock
  auto inside = std::make_shared<std::atomic<int>>(0);
  auto overlap = std::make_shared<std::atomic<bool>>(false);
  std::vector<rt::TaskHandle> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.push_back(rt::spawn([&lock, &counter, inside, overlap] {
      for (int i = 0; i < 200; ++i) {
        auto g = lock.lock();
        // fetch_add returns the value before the addition, so anything but 0 means another task is
        // inside at the same time.
        if (inside->fetch_add(1) != 0) *overlap = true;
        ++counter;
        inside->fetch_sub(1);
      }
    }));
  }
  for (auto& t : tasks) ASSERT_TRUE(t.wait_for_ms(30000));
  EXPECT_FALSE(*overlap);
  // Four tasks with 200 rounds make 800. The counter is a plain int, so missing exclusion could
  // also show as lost additions.
  EXPECT_EQ(counter, 800);
}
