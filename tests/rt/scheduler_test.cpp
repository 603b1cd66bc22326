#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "flag.hpp"
#include "rt/async_lock.hpp"
#include "rt/scheduler.hpp"
#include "rt/store_task.hpp"
#include "rt/task.hpp"

using namespace taloma;
using rt::testing::Flag;

namespace {

void wait_all(const std::vector<rt::TaskHandle>& handles) {
  for (const auto& h : handles) ASSERT_TRUE(h.wait_for_ms(20000));
}

// Real-time poll for a condition the scheduler reaches on its own threads.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace

TEST(Scheduler, ABurstOfTasksRunsOnTheBoundedWorkers) {
  const auto before = rt::scheduler_load();
  std::atomic<std::size_t> in_flight{0}, most{0};
  std::vector<rt::TaskHandle> handles;
  for (int i = 0; i < 400; ++i) {
    handles.push_back(rt::spawn([&] {
      const auto now = ++in_flight;
      for (auto seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      // Long enough that unbounded threads would pile up.
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(300);
      while (std::chrono::steady_clock::now() < until) {
      }
      --in_flight;
    }));
  }
  wait_all(handles);
  const auto after = rt::scheduler_load();
  EXPECT_LE(most.load(), rt::worker_limit());
  EXPECT_LE(after.threads, before.threads + rt::worker_limit());
}

// Sleeps, lock waits, store jobs and waits for other tasks hand the worker back: with several
// times as many waiting tasks as slots, no slot is held and nothing had to be lent.
TEST(Scheduler, WaitingTasksHoldNoWorker) {
  const auto lent_before = rt::scheduler_load().lent;
  const auto n = 3 * rt::worker_limit();
  rt::AsyncLock lock;
  auto held = lock.try_lock();
  ASSERT_TRUE(held);
  auto waiting = std::make_shared<std::atomic<std::size_t>>(0);
  auto store_gate = Flag::make();
  std::vector<rt::TaskHandle> sleepers, lockers, storers, waiters;
  for (std::size_t i = 0; i < n; ++i) {
    sleepers.push_back(rt::spawn([waiting] {
      ++*waiting;
      rt::sleep_ms(60 * 60 * 1000);
    }));
    lockers.push_back(rt::spawn([waiting, &lock] {
      ++*waiting;
      (void)lock.lock();
    }));
    storers.push_back(rt::spawn([waiting, store_gate] {
      ++*waiting;
      (void)rt::run_store_task<void>([store_gate]() -> core::Status {
        store_gate->wait(60000);
        return {};
      });
    }));
  }
  for (std::size_t i = 0; i < n; ++i) {
    waiters.push_back(rt::spawn([waiting, sleeper = sleepers[i]] {
      ++*waiting;
      sleeper.wait();
    }));
  }
  ASSERT_TRUE(eventually([&] { return *waiting == 4 * n; }));
  ASSERT_TRUE(eventually([] { return rt::scheduler_load().running == 0; }));

  // A page call arriving now runs at once on a free slot.
  auto quick = rt::spawn([] {});
  ASSERT_TRUE(quick.wait_for_ms(20000));

  for (auto& s : sleepers) s.abort();
  held->release();
  store_gate->set();
  wait_all(storers);
  wait_all(sleepers);
  wait_all(waiters);
  wait_all(lockers);
  EXPECT_EQ(rt::scheduler_load().lent, lent_before);
}

// A task that waits for a task it spawned, nested far deeper than there are slots.
TEST(Scheduler, ChainsOfTasksWaitingForTasksFinish) {
  const auto lent_before = rt::scheduler_load().lent;
  const int depth = static_cast<int>(3 * rt::worker_limit());
  std::function<int(int)> chain = [&](int left) -> int {
    if (left == 0) return 0;
    int below = -1;
    auto child = rt::spawn([&] { below = chain(left - 1); });
    child.wait();
    return below + 1;
  };
  int result = -1;
  auto top = rt::spawn([&] { result = chain(depth); });
  ASSERT_TRUE(top.wait_for_ms(20000));
  EXPECT_EQ(result, depth);
  EXPECT_EQ(rt::scheduler_load().lent, lent_before);
}

// Tasks that block without handing their worker back (a plain latch here) still all run at once:
// the watcher lends slots, so a forgotten wait costs time, never a deadlock.
TEST(Scheduler, TasksBlockingOutsideTheRuntimeCannotStarveEachOther) {
  const auto lent_before = rt::scheduler_load().lent;
  const auto n = rt::worker_limit() + 2;
  auto all_here = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(n));
  std::vector<rt::TaskHandle> handles;
  for (std::size_t i = 0; i < n; ++i) handles.push_back(rt::spawn([all_here] { all_here->arrive_and_wait(); }));
  wait_all(handles);
  EXPECT_GE(rt::scheduler_load().lent, lent_before + 2);
}

// Workers are reused: a task that was stopped leaves no stop request behind for the next task on
// the same thread, and a panic leaves the worker serving.
TEST(Scheduler, AReusedWorkerStartsEachTaskAfresh) {
  log::CaptureSink quiet;
  for (int round = 0; round < 50; ++round) {
    auto parked = Flag::make();
    auto stopped = rt::spawn([parked] {
      parked->set();
      rt::sleep_ms(60 * 60 * 1000);
    });
    ASSERT_TRUE(parked->wait());
    stopped.abort();
    ASSERT_TRUE(stopped.wait_for_ms(20000));
    auto panicking = rt::spawn([] { throw std::runtime_error("boom"); });
    ASSERT_TRUE(panicking.wait_for_ms(20000));
    auto seen = std::make_shared<std::atomic<bool>>(true);
    auto next = rt::spawn([seen] { *seen = rt::stop_requested(); });
    ASSERT_TRUE(next.wait_for_ms(20000));
    ASSERT_FALSE(*seen) << "round " << round;
    EXPECT_EQ(next.outcome(), rt::TaskOutcome::Completed);
  }
  EXPECT_FALSE(rt::stop_requested());
}
