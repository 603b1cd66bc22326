/*
 * Checks the life of a spawned task: stopping it, dropping its handle, how its end is classified
 * and what its waiter may read afterwards. A stop is cooperative: abort() cuts a sleep short,
 * sleep_ms then returns false, and the body runs on to its own end. Flags order the steps between
 * the test and task threads, so the checks don't depend on timing luck.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <stdexcept>
#include <thread>

#include "core/log.hpp"
#include "flag.hpp"
#include "rt/task.hpp"

using namespace taloma;
using rt::TaskOutcome;
using rt::testing::Flag;

TEST(Task, AbortWakesALongSleepAtOnce) {
  // Starts at -1 to tell "never written" from 0, a sleep cut short, and 1, a sleep that ran its
  // full time.
  auto result = std::make_shared<std::atomic<int>>(-1);
  auto parked = Flag::make();
  auto handle = rt::spawn([result, parked] {
    parked->set();
    *result = rt::sleep_ms(60 * 60 * 1000) ? 1 : 0;
  });
  ASSERT_TRUE(parked->wait());
  handle.abort();
  ASSERT_TRUE(handle.wait_for_ms(10000));
  EXPECT_EQ(*result, 0);
  // The body returned normally, yet the outcome is Aborted because a stop had been requested.
  EXPECT_EQ(handle.outcome(), TaskOutcome::Aborted);
}

// A "forever" sleep must not overflow into a deadline in the past.
TEST(Task, HugeSleepStaysAsleepUntilAborted) {
  // Cast to a signed 64-bit count, this maximum becomes -1, which would put the deadline 1 ms in
  // the past and end the sleep at once.
  auto handle = rt::spawn([] { rt::sleep_ms(std::numeric_limits<std::uint64_t>::max()); });
  EXPECT_FALSE(handle.wait_for_ms(100));
  handle.abort();
  ASSERT_TRUE(handle.wait_for_ms(10000));
  EXPECT_EQ(handle.outcome(), TaskOutcome::Aborted);
}

TEST(Task, DroppingTheHandleLeavesTheTaskRunning) {
  auto go = Flag::make();
  auto done = Flag::make();
  auto slept = std::make_shared<std::atomic<bool>>(false);
  {
    // The task waits for go, which is set only after the handle is gone, so its sleep surely runs
    // without a handle; a true result shows that the drop requested no stop.
    auto handle = rt::spawn([go, done, slept] {
      go->wait();
      *slept = rt::sleep_ms(1);
      done->set();
    });
  }
  go->set();
  ASSERT_TRUE(done->wait());
  EXPECT_TRUE(*slept);
}

TEST(Task, OutcomesAndPanicLogging) {
  struct Case {
    const char* name;
    std::function<void()> body;
    bool abort_first;
    TaskOutcome expected;
    bool logs_panic;
  };
  // In the last case the abort ends the sleep early and the body then throws: the panic takes
  // precedence over the abort and is still logged.
  const Case cases[] = {
      {"returns", [] {}, false, TaskOutcome::Completed, false},
      {"aborted", [] { rt::sleep_ms(60000); }, true, TaskOutcome::Aborted, false},
      {"throws", [] { throw std::runtime_error("boom"); }, false, TaskOutcome::Panicked, true},
      {"throws non-std", [] { throw 42; }, false, TaskOutcome::Panicked, true},
      {"throws after abort", [] { rt::sleep_ms(60000); throw std::runtime_error("late"); }, true,
       TaskOutcome::Panicked, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureSink sink;
    auto started = Flag::make();
    auto handle = rt::spawn([started, body = c.body] {
      started->set();
      body();
    }, c.name);
    if (c.abort_first) {
      // Without this wait the abort could come before the body is reached, and the last case needs
      // its body to run in order to throw.
      ASSERT_TRUE(started->wait());
      handle.abort();
    }
    ASSERT_TRUE(handle.wait_for_ms(10000));
    EXPECT_TRUE(handle.is_finished());
    EXPECT_EQ(handle.outcome(), c.expected);
    std::size_t panics = 0;
    // Read right after the task finishes, so the panic line has to be logged before the handle
    // reports the end.
    for (const auto& r : sink.records()) {
      if (r.text.starts_with("[rt] task panicked: ")) {
        ++panics;
        EXPECT_EQ(r.level, log::Level::Error);
        EXPECT_EQ(r.target, log::kTarget);
      }
    }
    EXPECT_EQ(panics, c.logs_panic ? 1u : 0u);
  }
}

TEST(Task, StopTokenIsPerTaskAndScoped) {
  EXPECT_FALSE(rt::current_stop_token().stop_possible());
  EXPECT_FALSE(rt::stop_requested());

  std::stop_source source;
  source.request_stop();
  bool inside = false;
  // The stop was requested before the scope is entered, so the 60 s sleep inside must return false
  // at once.
  rt::with_stop_token(source.get_token(), [&] {
    inside = rt::stop_requested();
    EXPECT_FALSE(rt::sleep_ms(60000));
  });
  EXPECT_TRUE(inside);
  EXPECT_FALSE(rt::stop_requested());  // restored

  // Aborting one task leaves another untouched.
  auto a = rt::spawn([] { rt::sleep_ms(60000); });
  auto b_seen = std::make_shared<std::atomic<int>>(-1);
  auto b_go = Flag::make();
  auto b = rt::spawn([b_seen, b_go] {
    b_go->wait();
    *b_seen = rt::stop_requested() ? 1 : 0;
  });
  a.abort();
  ASSERT_TRUE(a.wait_for_ms(10000));
  // b looks at its own token only after a has fully ended, so a stop leaking from a would show up
  // as 1.
  b_go->set();
  ASSERT_TRUE(b.wait_for_ms(10000));
  EXPECT_EQ(*b_seen, 0);
  EXPECT_EQ(b.outcome(), TaskOutcome::Completed);
  EXPECT_NE(a.id(), b.id());
}

TEST(Task, WaitBlocksUntilTheEndAndSeesTheTasksWrites) {
  auto value = std::make_shared<int>(0);
  auto handle = rt::spawn([value] {
    rt::sleep_ms(20);
    *value = 5;  // plain write: wait() must give a happens-before edge
  });
  handle.wait();
  EXPECT_EQ(*value, 5);
  EXPECT_EQ(handle.outcome(), TaskOutcome::Completed);
}
