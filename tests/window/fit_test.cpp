/*
 * Checks how the main window is fitted to its monitor. A table compares the planner's minimum size
 * and optional new size with worked-out values. The FitOnShell tests run the fit on a headless
 * shell and read the window's state back, with some queries and setters made to fail. The Debounce
 * tests send move and scale events under a virtual clock; they wait for the main loop or for the
 * timer to park before advancing time, because the loop runs on another thread.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rt/clock.hpp"
#include "window/main_window.hpp"
#include "window/window_harness.hpp"

using namespace taloma;
using shell::LogicalSize;
using shell::PhysicalSize;
using window::FitInput;
using window::FitPlan;

namespace {

struct FitCase {
  std::string name;
  FitInput in;
  FitPlan expected;
};

// The outer size is the inner size plus the frame, so a {10, 30} frame around 400x720 gives
// 410x750. Passing nullopt for a minimum means that none is configured, which is how the table
// reaches the defaults of 320 and 580.
FitInput input(double scale, PhysicalSize inner, PhysicalSize work, std::optional<double> min_w = 400,
               std::optional<double> min_h = 720, PhysicalSize frame = {0, 0}) {
  return FitInput{scale, inner, {inner.width + frame.width, inner.height + frame.height}, work, min_w, min_h};
}

TEST(PlanMainWindowFit, Table) {
  // The expected numbers follow from a margin of 24 logical pixels. At scale 1 a work height of
  // 600 leaves 576, and 764 with a 30 pixel frame leaves 764 - 24 - 30 = 710. At scale 2 the
  // physical sizes are halved first: 1000 / 2 - 24 = 476. An inner width of 801 is then 400.5
  // against a bound of 848 / 2 - 24 = 400 and is tolerated, while 802 is 401 and is not.
  const std::vector<FitCase> cases = {
      {"fits its work area: only the minimum is set again",
       input(1, {400, 720}, {1920, 1040}), {{400, 720}, std::nullopt}},
      {"exactly the size of the work area less the margin",
       input(1, {400, 720}, {424, 744}), {{400, 720}, std::nullopt}},
      {"monitor shorter than the window: minimum and size drop to the work area",
       input(1, {400, 720}, {1280, 600}), {{400, 576}, LogicalSize{400, 576}}},
      {"monitor smaller than the window in both directions",
       input(1, {400, 720}, {300, 500}), {{276, 476}, LogicalSize{276, 476}}},
      {"the frame counts against the work area",
       input(1, {400, 720}, {1280, 764}, 400, 720, {10, 30}), {{400, 710}, LogicalSize{400, 710}}},
      {"half a pixel too wide is left alone",
       input(2, {801, 1440}, {848, 2000}), {{400, 720}, std::nullopt}},
      {"one pixel too wide is resized",
       input(2, {802, 1440}, {848, 2000}), {{400, 720}, LogicalSize{400, 720}}},
      {"a scale change to 2 halves the work area in logical pixels",
       input(2, {800, 1440}, {1600, 1000}), {{400, 476}, LogicalSize{400, 476}}},
      {"a scale change to 1.5",
       input(1.5, {600, 1080}, {1920, 1080}), {{400, 696}, LogicalSize{400, 696}}},
      {"a scale factor of 0 counts as 0.01",
       input(0, {4, 8}, {8, 8}), {{400, 720}, LogicalSize{400, 776}}},
      {"a work area smaller than the margin leaves bounds of one pixel",
       input(1, {400, 720}, {20, 10}), {{1, 1}, LogicalSize{1, 1}}},
      {"without configured minimums the defaults apply",
       input(1, {400, 720}, {1920, 1040}, std::nullopt, std::nullopt), {{320, 580}, std::nullopt}},
      {"a configured width with the default height",
       input(1, {400, 720}, {1920, 500}, 350, std::nullopt), {{350, 476}, LogicalSize{400, 476}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FitPlan got = window::plan_main_window_fit(c.in);
    EXPECT_DOUBLE_EQ(got.min_size.width, c.expected.min_size.width);
    EXPECT_DOUBLE_EQ(got.min_size.height, c.expected.min_size.height);
    // Fatal because both optionals are dereferenced below; a mismatch therefore also ends the loop
    // before the later rows.
    ASSERT_EQ(got.new_size.has_value(), c.expected.new_size.has_value());
    if (got.new_size) {
      EXPECT_DOUBLE_EQ(got.new_size->width, c.expected.new_size->width);
      EXPECT_DOUBLE_EQ(got.new_size->height, c.expected.new_size->height);
    }
  }
}

shell::Monitor monitor(PhysicalSize work, double scale = 1.0) {
  return shell::Monitor{"test", {0, 0}, work, {{0, 0}, work}, scale};
}

class FitOnShell : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(app_.start()); }
  wintest::WindowApp app_;
};

TEST_F(FitOnShell, ShrinksAndRecentresOnASmallMonitor) {
  app_.backend->set_monitors({monitor({1000, 600})});
  window::fit_main_window_to_monitor(*app_.main());
  app_.settle();
  auto w = app_.main_state();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->inner, (PhysicalSize{400, 576}));
  EXPECT_EQ(w->min_size, (LogicalSize{400, 576}));
  // Centred with the size after shrinking: (1000 - 400) / 2 = 300 and (600 - 576) / 2 = 12.
  EXPECT_EQ(w->position, (shell::PhysicalPosition{300, 12}));
}

TEST_F(FitOnShell, MaximizedOrFullscreenWindowsAreLeftAlone) {
  for (const bool maximized : {true, false}) {
    SCOPED_TRACE(maximized ? "maximized" : "fullscreen");
    shell::WindowConfig config = shell::main_window_config();
    config.label = maximized ? "maximized" : "fullscreen";
    config.maximized = maximized;
    config.fullscreen = !maximized;
    auto w = app_.handle().create_window(config);
    ASSERT_TRUE(w);
    const auto before = app_.backend->window_state(config.label);
    // An ordinary window would be shrunk on a monitor this small, so an unchanged state shows that
    // the fit was skipped and not merely unneeded.
    app_.backend->set_monitors({monitor({300, 300})});
    window::fit_main_window_to_monitor(*w);
    app_.settle();
    const auto after = app_.backend->window_state(config.label);
    EXPECT_EQ(after->inner, before->inner);
    EXPECT_EQ(after->min_size, before->min_size);
    EXPECT_EQ(after->position, before->position);
    app_.backend->set_monitors({monitor({1920, 1040})});
  }
}

TEST_F(FitOnShell, AFailedMaximizedQueryCountsAsNoAndAFailedMonitorQueryEndsTheFit) {
  app_.backend->set_monitors({monitor({1000, 600})});
  app_.backend->fail("main", "current_monitor", "no monitor");
  window::fit_main_window_to_monitor(*app_.main());
  app_.settle();
  EXPECT_EQ(app_.main_state()->inner, (PhysicalSize{400, 720}));
  EXPECT_EQ(app_.main_state()->min_size, (LogicalSize{400, 720}));

  app_.backend->clear_failures();
  app_.backend->fail("main", "is_maximized", "no answer");
  app_.backend->fail("main", "set_size", "refused");
  window::fit_main_window_to_monitor(*app_.main());
  app_.settle();
  // The refused resize does not stop the re-centring that follows it.
  EXPECT_EQ(app_.main_state()->min_size, (LogicalSize{400, 576}));
  EXPECT_EQ(app_.main_state()->inner, (PhysicalSize{400, 720}));
  // Centring uses the size the window really has: with the resize refused the height is still 720,
  // so y is (600 - 720) / 2 = -60.
  EXPECT_EQ(app_.main_state()->position, (shell::PhysicalPosition{300, -60}));
}

// ---- the debounce, in virtual time ----

class Debounce : public FitOnShell {
 protected:
  void SetUp() override {
    FitOnShell::SetUp();
    // Moved to a monitor on which the window no longer fits; every fit there shows.
    app_.backend->set_monitors({monitor({1000, 600})});
    app_.settle();
    // The number of owners while no fit timer is alive, taken after the main loop has drained.
    // timer_ended() compares against it, so a test that keeps its own copy of app_.state would
    // make that check fail.
    held_at_rest_ = app_.state.use_count();
  }
  void TearDown() override {
    // Wake the tasks still asleep, and the timers the fits' own moves start, so that none
    // outlives the test's clock.
    for (int i = 0; i < 5 && !timer_ended(std::chrono::milliseconds(200)); ++i) {
      app_.settle();
      clock_->advance(10 * window::WINDOW_FIT_DEBOUNCE_MS);
    }
    EXPECT_TRUE(timer_ended()) << "a fit timer outlived the test";
  }
  // The height is the 600 of the monitor set in SetUp less the margin of 24. The main window must
  // exist when this is called.
  bool fitted() const { return app_.main_state()->inner == PhysicalSize{400, 576}; }
  // The window system's events reach the handler on the main loop.
  void move(shell::PhysicalPosition position) {
    app_.backend->user_move("main", position);
    app_.settle();
  }
  // No timer is pending and none is still running its fit: no task holds the state.
  bool timer_ended(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return wintest::eventually(
        [&] { return !app_.state->main_window_fit.pending.load() && app_.state.use_count() == held_at_rest_; },
        limit);
  }

  // Both clock members belong to the derived fixture and are destroyed before app_ in the base,
  // which is why TearDown has to see the timers end. scoped_ is built from clock_ and must stay
  // declared after it.
  std::shared_ptr<rt::VirtualClock> clock_ = std::make_shared<rt::VirtualClock>();
  rt::ScopedClock scoped_{clock_};
  long held_at_rest_ = 0;
};

// A drag keeps one timer asleep, whatever the number of moves.
TEST_F(Debounce, ABurstOfMovesFitsOnce350msAfterTheLast) {
  const std::uint64_t first_move = clock_->monotonic_ms();
  for (int i = 0; i < 10; ++i) {
    move({10 + i, 10});
    ASSERT_TRUE(clock_->wait_for_waiters(1));
    EXPECT_EQ(clock_->waiters(), 1u) << "move " << i;
    // Nine steps of 30 ms put the last move 270 ms after the first, inside the 350 ms delay, so no
    // deadline passes during the burst. No step follows the last move, so last_move below is its
    // exact time.
    if (i < 9) clock_->advance(30);
  }
  EXPECT_EQ(app_.state->window_move_generation.load(), 10u);
  const std::uint64_t last_move = clock_->monotonic_ms();
  // At the first move's deadline the timer finds its deadline pushed back and sleeps until the
  // last move's. Time stands still until it has parked again: a step past its wake-up while it
  // reads the clock would have it sleep from a later time.
  clock_->advance(first_move + window::WINDOW_FIT_DEBOUNCE_MS - last_move);
  // Counted from the first move, the clock now reads 350, the last move came at 270, and the timer
  // must sleep until 620.
  ASSERT_TRUE(wintest::eventually(
      [&] { return clock_->next_wake_ms() == last_move + window::WINDOW_FIT_DEBOUNCE_MS; }));
  EXPECT_EQ(clock_->waiters(), 1u);
  // Steps 269 ms to 619 in the same count, where the window must still be unfitted; the final
  // millisecond reaches the deadline.
  clock_->advance(last_move + window::WINDOW_FIT_DEBOUNCE_MS - 1 - clock_->monotonic_ms());
  app_.settle();
  EXPECT_FALSE(fitted());
  clock_->advance(1);
  EXPECT_TRUE(wintest::eventually([&] { return fitted(); }));
}

TEST_F(Debounce, AScaleChangeStartsTheDelayToo) {
  app_.backend->scale_factor_change("main", 1.0);
  app_.settle();
  ASSERT_TRUE(clock_->wait_for_waiters(1));
  EXPECT_EQ(app_.state->window_move_generation.load(), 1u);
  clock_->advance(window::WINDOW_FIT_DEBOUNCE_MS);
  EXPECT_TRUE(wintest::eventually([&] { return fitted(); }));
}

// After a fit the timer is free again: the next drag starts a new one.
TEST_F(Debounce, AMoveAfterTheFitStartsANewTimer) {
  move({10, 10});
  ASSERT_TRUE(clock_->wait_for_waiters(1));
  clock_->advance(window::WINDOW_FIT_DEBOUNCE_MS);
  ASSERT_TRUE(wintest::eventually([&] { return fitted(); }));
  // The fit moved the window too; the timer that move starts ends without a change.
  ASSERT_TRUE(wintest::eventually([&] { return app_.state->window_move_generation.load() == 2; }));
  app_.settle();
  ASSERT_TRUE(clock_->wait_for_waiters(1));
  clock_->advance(window::WINDOW_FIT_DEBOUNCE_MS);
  // The old timer must be gone before the next move, or that move would only push its deadline
  // back instead of starting a new one.
  ASSERT_TRUE(timer_ended());
  // Without this the window would still have its fitted size, and the last check would pass with
  // no second fit.
  app_.backend->user_resize("main", {400, 720});
  app_.settle();
  ASSERT_FALSE(fitted());
  move({20, 10});
  ASSERT_TRUE(clock_->wait_for_waiters(1));
  clock_->advance(window::WINDOW_FIT_DEBOUNCE_MS);
  EXPECT_TRUE(wintest::eventually([&] { return fitted(); }));
}

TEST_F(Debounce, MovesOfAnotherWindowAreIgnored) {
  shell::WindowConfig config = shell::main_window_config();
  config.label = "other";
  ASSERT_TRUE(app_.handle().create_window(config));
  app_.backend->user_move("other", {5, 5});
  app_.settle();
  // The counter rises with each move of the main window, so zero after settling shows that this
  // event was passed over.
  EXPECT_EQ(app_.state->window_move_generation.load(), 0u);
}

}  // namespace
