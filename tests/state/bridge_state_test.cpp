/*
 * Checks the shared application state: its starting values, the objects it hands out by type, and
 * how its locks behave after an exception was thrown while one was held. Such a lock is marked as
 * poisoned, and the readers differ in what they do then: one falls back to a default, one reads
 * on, and the lock_ helpers log a warning, clear the mark and keep the value. The last part forks
 * real child processes to test how their end is noticed.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/log.hpp"
#include "rt/clock.hpp"
#include "state/bridge_state.hpp"

using namespace taloma;
using namespace taloma::state;

namespace {

// Unwinding destroys the guard while the exception is in flight, and that sets the mark. The
// ASSERT leaves only this helper, so the calling test would still run on.
template <class T>
void poison(rt::Poisonable<T>& mutex) {
  try {
    auto locked = mutex.lock();
    throw std::runtime_error("panic while holding the lock");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(mutex.is_poisoned());
}

TEST(BridgeState, StartsWithTheInitialValues) {
  // The clock has to be replaced before the state is built, because the traffic record takes its
  // sample time during construction.
  rt::ScopedClock clock(std::make_shared<rt::VirtualClock>(1'700'000'123'456));
  BridgeState s{http::Client{}};

  EXPECT_EQ(read_runtime_status(s), RuntimeStatusRecord{});
  EXPECT_EQ(read_runtime_status(s).state, VpnState::Disconnected);
  EXPECT_EQ(read_pause_until(s), std::nullopt);
  // The guard is a temporary that is released at the end of the statement, so locking the same
  // mutex again later does not block.
  EXPECT_EQ(s.pauseState.lock().guard->generation, 0u);
  EXPECT_FALSE(*s.startupAutoRefreshConsumed.lock().guard);
  {
    auto traffic = s.trafficRecord.lock();
    EXPECT_EQ(traffic.guard->uploadTotalBytes, 0u);
    EXPECT_EQ(traffic.guard->downloadTotalBytes, 0u);
    EXPECT_EQ(traffic.guard->sampledAtMs, 1'700'000'123'456u);
  }
  {
    auto pub = s.publicIp.lock();
    EXPECT_FALSE(pub.guard->settled.get());
    EXPECT_FALSE(pub.guard->ip.has_value());
    EXPECT_FALSE(pub.guard->captureStarted);
    EXPECT_FALSE(pub.guard->vpnStartRequested);
  }
  EXPECT_FALSE(s.vpnOperationLock.is_locked());
  EXPECT_FALSE(s.selectionLock.is_locked());
  // Goes through pointers because atomics cannot be copied into a list.
  for (const std::atomic<bool>* flag :
       {&s.vpnOperationInProgress, &s.trayToggleBusy, &s.runtimeActive, &s.vpnStopping, &s.connectLatencyReported,
        &s.quitting, &s.exit_allowed, &s.suppress_next_exit, &s.main_window_creating, &s.trafficTitleRunning}) {
    EXPECT_FALSE(flag->load());
  }
  // Six counters checked as one sum; a failure gives the total, not which counter was off.
  EXPECT_EQ(s.watchdogGeneration.load() + s.latencyProbeGeneration.load() + s.connectionGeneration.load() +
                s.window_move_generation.load() + s.trafficTitleGeneration.load() + s.watchdogRecoveries.load(),
            0u);
  EXPECT_FALSE(lock_vpn_process(s)->has_value());
  EXPECT_FALSE(lock_latency_probe(s)->has_value());
  EXPECT_FALSE(*lock_active_runtime(s));
  EXPECT_FALSE(lock_connect_latency_report_task(s)->has_value());
  EXPECT_FALSE(*s.runtimeAppConfig.read().guard);
}

TEST(BridgeState, CreationBuildsTheSharedClient) {
  auto s = BridgeState::create();
  ASSERT_TRUE(s.has_value()) << core::debug_string(s.error());
  EXPECT_TRUE((*s)->shared_client.valid());
}

// Same layout as OtherTimings, so the lookup below can only tell them apart by type.
struct RetryTimings {
  int attempts = 3;
};
struct OtherTimings {
  int attempts = 7;
};

TEST(BridgeState, HandsOutWhatWasProvidedByTypeOnly) {
  Provisions provisions;
  provisions.provide(std::make_shared<RetryTimings>(RetryTimings{.attempts = 1}));
  provisions.provide(std::make_shared<RetryTimings>(RetryTimings{.attempts = 5}));  // the last one counts
  BridgeState s{http::Client{}, nullptr, std::move(provisions)};

  ASSERT_TRUE(s.provided<RetryTimings>());
  EXPECT_EQ(s.provided<RetryTimings>()->attempts, 5);
  EXPECT_EQ(s.provided<OtherTimings>(), nullptr);
  // Without provisions the lookup gives null instead of failing, so callers have to check.
  EXPECT_EQ(BridgeState{http::Client{}}.provided<RetryTimings>(), nullptr);
}

TEST(ReadRuntimeStatus, CopiesTheRecordAndReportsDisconnectedWhenPoisoned) {
  BridgeState s{http::Client{}};
  // Differs from the default record, so a fallback to the default can be told from a real read.
  RuntimeStatusRecord connected{VpnState::Connected, "SELECTOR_SYNC_FAILED", 1234};
  *s.runtimeStatus.lock().guard = connected;
  EXPECT_EQ(read_runtime_status(s), connected);

  poison(s.runtimeStatus);
  // The default comes back although the stored record is intact, as the last check of this test
  // shows.
  EXPECT_EQ(read_runtime_status(s), RuntimeStatusRecord{});
  EXPECT_TRUE(s.runtimeStatus.is_poisoned());  // the mark stays
  EXPECT_EQ(*s.runtimeStatus.lock().guard, connected);
}

TEST(ReadPauseUntil, ReadsEvenFromAPoisonedLock) {
  BridgeState s{http::Client{}};
  s.pauseState.lock().guard->pauseUntilMs = 99;
  EXPECT_EQ(read_pause_until(s), 99u);
  // Unlike the runtime status, the pause time is still returned from a poisoned lock, and reading
  // it does not clear the mark.
  poison(s.pauseState);
  EXPECT_EQ(read_pause_until(s), 99u);
  EXPECT_TRUE(s.pauseState.is_poisoned());
}

TEST(LockRecovering, WarnsOnceAfterAPanicThenWorksNormally) {
  BridgeState s{http::Client{}};
  log::CaptureSink capture;
  *lock_latency_probe(s) = LatencyProbeRecord{7, TrackedProcess{}, 3};
  poison(s.latency_probe);

  {
    // This first lock after the exception logs the warning and clears the mark. The next one finds
    // a normal mutex, which is why the count below is one and not two.
    auto guard = lock_latency_probe(s);
    ASSERT_TRUE(guard->has_value());
    EXPECT_EQ((*guard)->generation, 3u);  // the value survives the panic
  }
  { auto again = lock_latency_probe(s); }
  EXPECT_FALSE(s.latency_probe.is_poisoned());
  EXPECT_EQ(capture.count_containing("[latency-probe] latency_probe mutex was poisoned by a prior panic; recovering "
                                     "the guarded value instead of treating it as unavailable"),
            1u);

  poison(s.active_runtime);
  { auto guard = lock_active_runtime(s); }
  EXPECT_TRUE(capture.any_text_contains("[vpn] active_runtime mutex was poisoned"));
}

// ---- child processes ----

bool wait_until(const std::function<bool()>& cond) {
  // A steady clock keeps the limit unaffected by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, in case the condition came true during the final sleep.
  return cond();
}

TEST(ChildIsRunning, FollowsTheChildUntilItEnds) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child inherits a copy of the write end. If it stayed open, the read below would never
    // see the end of the pipe and the child would not exit.
    close(fds[1]);
    char c;
    (void)!read(fds[0], &c, 1);  // ends when the parent closes its end
    // _exit skips the exit handlers and buffered output copied from the test process.
    _exit(3);
  }
  close(fds[0]);
  ChildProcess child{pid, std::nullopt};
  EXPECT_TRUE(child_is_running(child));
  close(fds[1]);
  // Closing the pipe only lets the child go; its exit follows some time later, so the test has to
  // poll.
  EXPECT_TRUE(wait_until([&] { return !child_is_running(child); }));
  ASSERT_TRUE(child.exit_status.has_value());
  EXPECT_TRUE(WIFEXITED(*child.exit_status));
  EXPECT_EQ(WEXITSTATUS(*child.exit_status), 3);
  // The child was already reaped, so asking the system again could not give its status a second
  // time.
  EXPECT_FALSE(child_is_running(child));  // asked again: still ended, status kept
}

TEST(ChildIsRunning, AChildReapedElsewhereIsNotRunning) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(0);
  int status = 0;
  // Takes the exit status here, so child_is_running has no child left to wait for and cannot learn
  // how it ended.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ChildProcess child{pid, std::nullopt};
  EXPECT_FALSE(child_is_running(child));
  ChildProcess none{};
  EXPECT_FALSE(child_is_running(none));
}

}  // namespace
