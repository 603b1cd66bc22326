/*
 * Tests pausing the VPN for a set time on a virtual clock, so that minutes pass without real
 * waiting. pause_vpn stops the fake control, records a window and leaves a timer task asleep,
 * which later starts the VPN again through the same fake. The timer runs alongside the test, so a
 * test waits until it sleeps, advances the clock and then waits for the outcome. Both sides share
 * the state object with its pause record, operation lock, watchdog generation and quitting flag.
 */
#include "vpn_pause/pause.hpp"

#include <gtest/gtest.h>

#include "app/run_events.hpp"
#include "core/log.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"
#include "runtime/vpn_app_fixture.hpp"
#include "runtime/watchdog.hpp"
#include "support/fake_vpn_control.hpp"

namespace taloma::vpn_pause {
namespace {

using nlohmann::json;
using state::VpnState;

constexpr std::uint64_t kStart = 1'700'000'000'000;

class VpnPause : public test::VpnAppTest {
 protected:
  void SetUp() override {
    VpnAppTest::SetUp();
    start_app();
    // Puts every test into the connected state; without it pause_vpn would only refresh the tray.
    test::FakeVpnControl::make_tun_runtime(*state);
  }
  void TearDown() override {
    // state is null when a test has already let go of it. The record's guard lives in this inner
    // block so that its lock is released before the base class tears the state down.
    if (state) {
      auto record = state->pauseState.lock();
      reset_pause_state(*record.guard);
    }
    VpnAppTest::TearDown();
  }
  void provide_extra(state::Provisions& provisions) override {
    // The pointer is converted first so that the fake is provided as a runtime::VpnControl and not
    // under its own type.
    provisions.provide(std::shared_ptr<runtime::VpnControl>(control));
  }

  std::optional<vpn_status::PauseWindow> window() { return vpn_status::read_pause_window(*state); }
  VpnState vpn_state() { return state::read_runtime_status(*state).state; }
  // Moves virtual time on once the resume timer sleeps, then waits until it sleeps again or has
  // started the VPN `starts` times.
  void advance(std::uint64_t ms, int starts = 0) {
    // The timer must be asleep first, or time would move before the timer had read the clock.
    ASSERT_TRUE(clock->wait_for_waiters(1));
    clock->advance(ms);
    // std::max turns the default of 0 into 1; otherwise "starts >= 0" would be true at once and
    // the wait would end before the timer had done anything.
    ASSERT_TRUE(
        test::wait_until([&] { return clock->waiters() >= 1 || control->starts.load() >= std::max(starts, 1); }));
  }

  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>(kStart);
  // Members are initialised in the order of declaration, so this one has to stay below clock.
  rt::ScopedClock scoped_clock{clock};
  std::shared_ptr<test::FakeVpnControl> control = std::make_shared<test::FakeVpnControl>();
  log::CaptureSink logs;
};

TEST_F(VpnPause, OneMinuteStopsTheVpnAndStartsItAgainAtTheEnd) {
  const auto generation = state->watchdogGeneration.load();
  pause_vpn(state, 1);
  EXPECT_EQ(control->stops.load(), 1);
  EXPECT_EQ(vpn_state(), VpnState::Disconnected);
  // The raised generation is the sign by which a watchdog of the stopped runtime knows that it is
  // out of date.
  EXPECT_EQ(state->watchdogGeneration.load(), generation + 1);
  ASSERT_TRUE(window());
  EXPECT_EQ(window()->pause_started_at_ms, kStart);
  EXPECT_EQ(window()->pause_until_ms, kStart + 60000);
  const json paused = status_events().back();
  EXPECT_EQ(paused["state"], "disconnected");
  EXPECT_EQ(paused["pauseUntilMs"].get<std::uint64_t>() - paused["pauseStartedAtMs"].get<std::uint64_t>(), 60000u);
  EXPECT_FALSE(state->vpnOperationInProgress.load());
  EXPECT_FALSE(state->vpnOperationLock.is_locked());

  // One millisecond short of the minute nothing may start; the next step reaches 60000 exactly.
  advance(59999);
  EXPECT_EQ(control->starts.load(), 0);
  advance(1, 1);
  // The start is counted before the new status is written and the lock released, so both are
  // waited for before the checks below.
  ASSERT_TRUE(
      test::wait_until([&] { return vpn_state() == VpnState::Connected && !state->vpnOperationLock.is_locked(); }));
  EXPECT_EQ(control->marks.load(), 1);
  EXPECT_EQ(control->starts.load(), 1);
  EXPECT_FALSE(window());
  EXPECT_FALSE(state->pauseState.lock().guard->resume_timer);
  const json resumed = status_events().back();
  EXPECT_EQ(resumed["state"], "connected");
  EXPECT_TRUE(resumed["pauseStartedAtMs"].is_null());
  EXPECT_TRUE(resumed["pauseUntilMs"].is_null());
}

TEST_F(VpnPause, ASecondPauseMovesTheEndWithOneStopAndOneResume) {
  pause_vpn(state, 5);
  advance(60000);
  pause_vpn(state, 10);
  ASSERT_TRUE(window());
  EXPECT_EQ(window()->pause_started_at_ms, kStart);
  // The second pause is added to the old end, not to the present time: 5 + 10 = 15 minutes from
  // kStart. Counted from the second call it would have been 1 + 10 = 11. The start of the window
  // stays where it was.
  EXPECT_EQ(window()->pause_until_ms, kStart + 15 * 60000);
  EXPECT_EQ(status_events().back()["pauseUntilMs"], kStart + 15 * 60000);
  EXPECT_EQ(control->stops.load(), 1);

  advance(4 * 60000);  // the first end: the timer follows the new one
  EXPECT_EQ(control->starts.load(), 0);
  EXPECT_TRUE(window());
  // With this step 1 + 4 + 10 = 15 minutes have gone by, the moved end.
  advance(10 * 60000, 1);
  ASSERT_TRUE(test::wait_until([&] { return vpn_state() == VpnState::Connected; }));
  EXPECT_EQ(control->starts.load(), 1);
  EXPECT_EQ(control->stops.load(), 1);
  EXPECT_FALSE(window());
}

TEST_F(VpnPause, WithoutAConnectedVpnOrAValidRequestOnlyTheTrayIsRefreshed) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::uint64_t minutes;
    const char* logged;  // null: no warning
  };
  // Declared outside the loop so that the lock taken by arrange() is still held while pause_vpn
  // runs.
  std::optional<rt::AsyncLock::Guard> held;
  const Case cases[] = {
      {"disconnected", [&] { vpn_status::emit_vpn_status(*state, VpnState::Disconnected, std::nullopt); }, 1, nullptr},
      {"connecting", [&] { vpn_status::emit_vpn_status(*state, VpnState::Connecting, std::nullopt); }, 1, nullptr},
      {"quitting", [&] { state->quitting.store(true); }, 1, nullptr},
      {"two minutes", [] {}, 2, R"(VALIDATION_ERROR", message: "Unsupported pause duration", details: None)"},
      {"busy lock", [&] { held = state->vpnOperationLock.try_lock(); }, 1,
       R"(VPN_OPERATION_IN_PROGRESS", message: "A VPN runtime operation is already in progress")"},
      {"failed stop", [&] { control->fail_stop(core::make_app_error("VPN_STOP_UNCONFIRMED", "still there")); }, 1,
       R"(VPN_STOP_UNCONFIRMED")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Connected again for each case, and before arrange(), which may then change that.
    test::FakeVpnControl::make_tun_runtime(*state);
    c.arrange();
    logs.clear();
    // The counts are taken after arrange(), since emit_vpn_status adds an event of its own that
    // pause_vpn must not be blamed for.
    const auto events = status_events().size();
    const int refreshes = tray_refreshes.load();
    const auto generation = state->watchdogGeneration.load();
    pause_vpn(state, c.minutes);
    EXPECT_GT(tray_refreshes.load(), refreshes);
    EXPECT_FALSE(window());
    EXPECT_EQ(status_events().size(), events);
    EXPECT_EQ(state->watchdogGeneration.load(), generation);
    EXPECT_EQ(clock->waiters(), 0u);
    if (c.logged) {
      // The table holds the warning from the error code on; the part up to the quote before the
      // code is added here.
      EXPECT_EQ(logs.count_containing(std::string("[tray] Failed to pause VPN: AppError { code: \"") + c.logged), 1u);
    } else {
      EXPECT_TRUE(logs.records().empty());
    }
    // Undoes the lock, the flag and the failing stop, so that no case inherits the hindrance of
    // the one before.
    held.reset();
    state->quitting.store(false);
    control->fail_stop(std::nullopt);
  }
  EXPECT_EQ(control->stops.load(), 1);  // only the failed one was asked
}

TEST_F(VpnPause, AStartFromThePageEndsThePauseAndTheOldTimerDoesNothing) {
  pause_vpn(state, 1);
  ASSERT_TRUE(clock->wait_for_waiters(1));
  app::cancel_pause_and_refresh_tray(app());  // what every start, stop and toggle does first
  EXPECT_FALSE(window());
  test::FakeVpnControl::make_tun_runtime(*state);
  // Two minutes lie well past the end of the one-minute pause, so a timer still at work would have
  // started the VPN by then.
  clock->advance(2 * 60000);
  EXPECT_TRUE(test::wait_until([&] { return clock->waiters() == 0; }));
  EXPECT_EQ(control->starts.load(), 0);
  EXPECT_EQ(control->stops.load(), 1);
  EXPECT_EQ(vpn_state(), VpnState::Connected);
}

TEST_F(VpnPause, AReplacedTimerEndsOnItsOwnAtItsNextCheck) {
  pause_vpn(state, 1);
  // A copy of the handle lets the test follow this task whatever happens to the record.
  rt::TaskHandle first = *state->pauseState.lock().guard->resume_timer;
  ASSERT_TRUE(clock->wait_for_waiters(1));
  {
    // A reset that did not reach the timer, as when the record changes between its checks.
    auto record = state->pauseState.lock();
    // The timer sleeps on with the old number. Once awake it finds a newer one and returns by
    // itself, which the outcome Completed shows below.
    record.guard->generation += 1;
  }
  clock->advance(60000);
  ASSERT_TRUE(first.wait_for_ms(10000));
  EXPECT_EQ(first.outcome(), rt::TaskOutcome::Completed);
  EXPECT_EQ(control->starts.load(), 0);
}

TEST_F(VpnPause, ABusyLockAtTheEndRetriesEverySecond) {
  pause_vpn(state, 1);
  // Taken after pause_vpn, which needs the lock itself, so that only the resume finds it busy.
  auto held = state->vpnOperationLock.try_lock();
  ASSERT_TRUE(held);
  advance(60000);
  // In each step the timer wakes, finds the lock taken and sleeps again. The window has to survive
  // these tries, as the pause is not over until one succeeds.
  for (int i = 0; i < 5; ++i) advance(1000);
  EXPECT_EQ(control->starts.load(), 0);
  EXPECT_TRUE(window());
  held.reset();
  // The next try comes within one retry step (and the 1 ms look after it).
  const auto freed_at = clock->now_unix_ms();
  // Steps of 1 ms pin down when the resume comes; the bound of 2000 ends the loop if it does not.
  for (int i = 0; i < 2000 && control->starts.load() == 0; ++i) advance(1, 1);
  ASSERT_TRUE(test::wait_until([&] { return control->starts.load() == 1; }));
  EXPECT_LE(clock->now_unix_ms() - freed_at, 1001u);
  EXPECT_FALSE(window());
}

TEST_F(VpnPause, AQuittingApplicationNeverResumes) {
  pause_vpn(state, 1);
  rt::TaskHandle timer = *state->pauseState.lock().guard->resume_timer;
  // Raised only after the pause has begun, because pause_vpn itself does nothing while the
  // application is quitting.
  state->quitting.store(true);
  ASSERT_TRUE(clock->wait_for_waiters(1));
  clock->advance(60000);
  ASSERT_TRUE(timer.wait_for_ms(10000));
  EXPECT_EQ(control->starts.load(), 0);
  state->quitting.store(false);
}

TEST_F(VpnPause, ATimerOutlivingTheApplicationHoldsItsState) {
  pause_vpn(state, 1);
  rt::TaskHandle timer = *state->pauseState.lock().guard->resume_timer;
  ASSERT_TRUE(clock->wait_for_waiters(1));
  // A weak pointer watches the state without owning it. Once the application has stopped and state
  // is reset, the timer's reference is what keeps the object alive, and ending the task frees it.
  const std::weak_ptr<state::BridgeState> weak = state;
  stop_app();
  state.reset();
  EXPECT_FALSE(weak.expired()) << "the sleeping timer holds the state";
  timer.abort();
  ASSERT_TRUE(timer.wait_for_ms(10000));
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(control->starts.load(), 0);
}

TEST_F(VpnPause, AFailedResumeLeavesTheErrorAndNoPause) {
  control->fail_start(core::make_app_error("AUTH_REAUTH_REQUIRED", "Please sign in again"));
  pause_vpn(state, 1);
  advance(60000, 1);
  ASSERT_TRUE(test::wait_until([&] { return logs.any_text_contains("[vpn] Failed to resume paused VPN: "); }));
  const auto status = state::read_runtime_status(*state);
  EXPECT_EQ(status.state, VpnState::Error);
  // The detail carries the error code, not the message text.
  EXPECT_EQ(status.detail, "AUTH_REAUTH_REQUIRED");
  EXPECT_FALSE(window());
  const json last = status_events().back();
  EXPECT_EQ(last["detail"], "AUTH_REAUTH_REQUIRED");
  EXPECT_TRUE(last["pauseUntilMs"].is_null());
  // The lock has to come free on the failing path too, or later starts would find it busy.
  EXPECT_TRUE(test::wait_until([&] { return !state->vpnOperationLock.is_locked(); }));
}

TEST_F(VpnPause, PausingATunRuntimeEndsItsWatchdog) {
  // fetch_add returns the old value, so adding 1 gives the generation now in force, the one the
  // watchdog is started with.
  const std::uint64_t generation = state->watchdogGeneration.fetch_add(1) + 1;
  runtime::TunWatchdogOptions options;
  auto watchdog = rt::spawn([held = state, generation, client = state->shared_client, options] {
    runtime::tun_watchdog(held, generation, client, options);
  });
  ASSERT_TRUE(clock->wait_for_waiters(1));
  pause_vpn(state, 1);
  EXPECT_GT(state->watchdogGeneration.load(), generation);
  // One interval wakes the watchdog, which sees the newer generation and ends. The single stop
  // counted afterwards is that of the pause; the watchdog asked for none.
  clock->advance(options.normal_interval_ms);
  ASSERT_TRUE(watchdog.wait_for_ms(10000));
  EXPECT_EQ(control->stops.load(), 1);
}

}  // namespace
}  // namespace taloma::vpn_pause
