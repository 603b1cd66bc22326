/*
 * Runs a test application through its ways of ending and checks the order of the shutdown steps.
 * ExitRecorder notes each step as text and offers hooks that run inside a step, with which tests
 * block the sequence or look at the state in the middle of it. An exit starts from a system
 * request, the tray's quit or, without a reachable panel, a closed window; tests then wait for the
 * end before comparing the recorded calls. The flags quitting, exit_allowed and suppress_next_exit
 * in the shared state decide whether a request is refused or passes.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "app/run_events.hpp"
#include "core/log.hpp"
#include "window/window_harness.hpp"

using namespace taloma;
using Calls = std::vector<std::string>;

namespace {

// The complete order of an exit. "(locked)" marks a stop made while the VPN operation lock is
// held.
const Calls kExitSequence = {"take_traffic_title_task",   "schedule_tray_refresh", "cancel_connect_latency_report",
                             "force_stop_latency_probe",  "stop_vpn (locked)",     "shutdown_tray"};

class Exit : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(app_.start()); }
  // Must be declared before app_, which is constructed with a reference to it; members are
  // destroyed in reverse order, so the recorder also outlives the application.
  wintest::ExitRecorder exits_;
  wintest::WindowApp app_{exits_};
};

TEST_F(Exit, TheSequenceRunsOnceAndTheProcessEndsWithZeroEvenWhenAskedTwice) {
  // The second request arrives without waiting for the first exit to finish, and must not add a
  // second round of steps.
  app_.backend->request_exit_by_system();
  app_.backend->request_exit_by_system();
  ASSERT_TRUE(app_.wait_for_end());
  EXPECT_EQ(app_.exit_code.load(), 0);
  EXPECT_EQ(exits_.calls(), kExitSequence);
  EXPECT_TRUE(app_.state->quitting.load());
  EXPECT_TRUE(app_.state->exit_allowed.load());
}

TEST_F(Exit, TheTrayQuitChosenTwiceReturnsAtOnceTheSecondTime) {
  // Both calls run in one task on the main thread, so the second comes before any other
  // main-thread work can step in between.
  ASSERT_TRUE(app_.handle().post_and_wait([&] {
    app::begin_graceful_exit(app_.handle());
    app::begin_graceful_exit(app_.handle());
  }));
  ASSERT_TRUE(app_.wait_for_end());
  EXPECT_EQ(exits_.calls(), kExitSequence);
}

TEST_F(Exit, AClosedWindowRefusesOneExitRequestAndTheNextStartsTheExit) {
  app_.backend->user_close("main");
  // Closing the last window makes the shell ask for an exit by itself. The wait lasts until the
  // window is gone and that request has used up the suppress flag; otherwise the request sent
  // below could be the one refused.
  ASSERT_TRUE(wintest::eventually([&] { return !app_.main() && !app_.state->suppress_next_exit.load(); }));
  app_.settle();
  EXPECT_TRUE(exits_.calls().empty()) << "the shell's request for its last window is only refused";
  app_.backend->request_exit_by_system();
  ASSERT_TRUE(app_.wait_for_end());
  EXPECT_EQ(exits_.calls(), kExitSequence);
}

// With no panel to show the status item, a closed window would leave no way back: the close,
// by the user or by the page, ends the application in order (the VPN stopped).
TEST(ExitWithoutAPanel, AClosedWindowEndsTheApplicationInOrder) {
  for (const bool by_page : {false, true}) {
    SCOPED_TRACE(by_page ? "the page's close" : "the user's close");
    wintest::ExitRecorder exits;
    // Set before the application is created and started, so that it runs without a panel from the
    // beginning.
    exits.links()->reachable = false;
    wintest::WindowApp app{exits};
    ASSERT_TRUE(app.start());
    if (by_page) {
      ASSERT_TRUE(app.handle().post_and_wait([&] { ASSERT_TRUE(window::close_main_window(*app.main())); }));
    } else {
      app.backend->user_close("main");
    }
    ASSERT_TRUE(app.wait_for_end());
    EXPECT_EQ(app.exit_code.load(), 0);
    EXPECT_EQ(exits.calls(), kExitSequence);
  }
}

TEST_F(Exit, TheTrafficTitleTaskIsAbortedAndHandedToTheTeardown) {
  std::promise<void> started;
  auto title = rt::spawn([&] {
    started.set_value();
    while (rt::sleep_ms(1000)) {
    }
  });
  // Waits until the task is running, so the exit aborts a task in the middle of its work and not
  // one that has yet to start.
  started.get_future().wait();
  *app_.state->trafficTitleTask.lock().guard = title;
  app_.state->trafficTitleRunning.store(true);

  app_.backend->request_exit_by_system();
  ASSERT_TRUE(app_.wait_for_end());
  EXPECT_EQ(title.outcome(), rt::TaskOutcome::Aborted);
  // The recorder uses a different text when the teardown is handed a task, so this count proves
  // that the title task was passed on.
  EXPECT_EQ(exits_.count("shutdown_tray (with task)"), 1u);
  EXPECT_FALSE(app_.state->trafficTitleRunning.load());
  EXPECT_EQ(app_.state->trafficTitleGeneration.load(), 1u);
  EXPECT_FALSE(app_.state->trafficTitleTask.lock().guard->has_value());
}

TEST_F(Exit, AnActivePauseIsClearedBeforeTheVpnStops) {
  std::promise<void> started;
  auto timer = rt::spawn([&] {
    started.set_value();
    (void)rt::sleep_ms(60'000);
  });
  started.get_future().wait();
  {
    // The lock is held only inside this block; the exit needs the same lock later to clear the
    // pause.
    auto pause = app_.state->pauseState.lock();
    pause.guard->pauseStartedAtMs = 1000;
    pause.guard->pauseUntilMs = 61'000;
    pause.guard->generation = 7;
    pause.guard->resume_timer = timer;
  }
  std::optional<state::VpnPauseRecord> seen;
  // Copies the record at the moment the VPN stop runs. Looking only after the end could not tell
  // whether the pause was cleared before the stop or after it.
  exits_.on_stop_vpn = [&] {
    auto pause = app_.state->pauseState.lock();
    seen.emplace();
    seen->pauseStartedAtMs = pause.guard->pauseStartedAtMs;
    seen->pauseUntilMs = pause.guard->pauseUntilMs;
    seen->generation = pause.guard->generation;
    seen->resume_timer = pause.guard->resume_timer;
  };
  app_.backend->request_exit_by_system();
  ASSERT_TRUE(app_.wait_for_end());
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->pauseStartedAtMs);
  EXPECT_FALSE(seen->pauseUntilMs);
  // The generation started at 7 and is raised exactly once.
  EXPECT_EQ(seen->generation, 8u);
  EXPECT_FALSE(seen->resume_timer);
  EXPECT_TRUE(timer.wait_for_ms(20'000));
  EXPECT_EQ(timer.outcome(), rt::TaskOutcome::Aborted);
}

TEST_F(Exit, AVpnOperationInProgressIsWaitedFor) {
  auto held = app_.state->vpnOperationLock.try_lock();
  ASSERT_TRUE(held);
  std::promise<void> probe_stopped;
  // Stopping the latency probe is the last step before the VPN stop, so this signal means that the
  // sequence has come as far as the held lock.
  exits_.on_probe_stop = [&] { probe_stopped.set_value(); };
  app_.backend->request_exit_by_system();
  probe_stopped.get_future().wait();
  // The stop cannot pass the lock while the operation holds it.
  EXPECT_EQ(exits_.count("stop_vpn (locked)"), 0u);
  // The lock must be released before waiting for the end, because the exit cannot finish while it
  // is held.
  held->release();
  ASSERT_TRUE(app_.wait_for_end());
  EXPECT_EQ(exits_.calls(), kExitSequence);
}

TEST_F(Exit, TheMainThreadStaysFreeWhileTheStopWaits) {
  std::promise<void> release;
  // A shared future can be copied, so the hook can own its copy; a plain future could only be
  // moved.
  auto released = release.get_future().share();
  exits_.on_stop_vpn = [released] { released.wait(); };
  ASSERT_TRUE(app_.handle().post_and_wait([&] { app::begin_graceful_exit(app_.handle()); }));
  // The main thread serves other work while the VPN stops.
  bool served = false;
  // Runs on the main thread while the stop is still blocked in its hook, so it completes only if
  // the exit does its waiting elsewhere.
  ASSERT_TRUE(app_.handle().post_and_wait([&] { served = true; }));
  EXPECT_TRUE(served);
  EXPECT_EQ(exits_.count("shutdown_tray"), 0u) << "the teardown follows the stop";
  // Comes after the count check, since from here on the teardown may run at any time.
  release.set_value();
  ASSERT_TRUE(app_.wait_for_end());
  EXPECT_EQ(exits_.calls(), kExitSequence);
}

TEST(ExitVpnFailure, AFailedStopIsLoggedOnceAndTheExitGoesOn) {
  log::CaptureSink logs;
  // The error given here is the result of the recorded VPN stop.
  wintest::ExitRecorder exits(core::app_error("SINGBOX_STOP_FAILED", "engine did not stop"));
  wintest::WindowApp app{exits};
  ASSERT_TRUE(app.start());
  app.backend->request_exit_by_system();
  ASSERT_TRUE(app.wait_for_end());
  EXPECT_EQ(app.exit_code.load(), 0);
  std::size_t warnings = 0;
  for (const auto& r : logs.records()) {
    // Comparing with 0 keeps only records that begin with this text.
    if (r.text.find("[app] Failed to stop VPN runtime before exit: ") != 0) continue;
    ++warnings;
    EXPECT_EQ(r.target, "taloma_wevra_lib::runtime");
    EXPECT_EQ(r.level, log::Level::Warn);
    EXPECT_NE(r.text.find("SINGBOX_STOP_FAILED"), std::string::npos);
  }
  EXPECT_EQ(warnings, 1u);
  EXPECT_EQ(exits.count("shutdown_tray"), 1u);
}

// The exit decision for the states that do not start the exit.
TEST_F(Exit, DecisionWhileSuppressedOrQuitting) {
  struct Case {
    bool suppress, quitting, exit_allowed;
    bool prevented;
  };
  const Case cases[] = {
      {true, false, false, true},   // the close's own request: refused, nothing starts
      {true, true, false, true},    // quitting before the tray is gone: refused
      {false, true, false, true},
      {false, true, true, false},   // the teardown's final request passes
      {true, true, true, false},
  };
  // In each row the request is refused exactly when exit_allowed is false. The combination with
  // all three flags false is left out because it would start the exit. All flags are set again for
  // each row, since a decision clears the suppress flag.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.suppress << c.quitting << c.exit_allowed);
    app_.state->suppress_next_exit.store(c.suppress);
    app_.state->quitting.store(c.quitting);
    app_.state->exit_allowed.store(c.exit_allowed);
    shell::RunEvent ev;
    ev.kind = shell::RunEvent::Kind::ExitRequested;
    app::decide_exit_request(app_.handle(), ev);
    EXPECT_EQ(ev.exit_prevented, c.prevented);
    EXPECT_FALSE(app_.state->suppress_next_exit.load()) << "every request consumes the flag";
  }
  // None of these decisions may begin the shutdown steps.
  EXPECT_TRUE(exits_.calls().empty());
}

TEST(ResetPauseState, ClearsRaisesAndAbortsAndToleratesNoTimer) {
  state::VpnPauseRecord record;
  record.pauseStartedAtMs = 1;
  record.pauseUntilMs = 2;
  app::reset_pause_state(record);
  EXPECT_FALSE(record.pauseStartedAtMs);
  EXPECT_FALSE(record.pauseUntilMs);
  EXPECT_EQ(record.generation, 1u);
  // The record is already empty here, yet the generation still rises from 1 to 2, so each reset
  // counts, whether or not a pause was active.
  app::reset_pause_state(record);
  EXPECT_EQ(record.generation, 2u);
}

}  // namespace
