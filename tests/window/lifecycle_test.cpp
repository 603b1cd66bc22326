/*
 * Follows the main window through closing, re-creation and restoring on the headless shell, while
 * the application keeps running. Closing raises a flag that makes the shell's next exit request be
 * refused, and a later reopen or restore builds the window again under a second flag that admits
 * one re-creation at a time. Much of this happens on the main loop's thread, so the tests poll
 * those flags or settle the loop before they read any state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>

#include "core/log.hpp"
#include "window/main_window.hpp"
#include "window/window_harness.hpp"

using namespace taloma;

namespace {

bool has_restore_script(const shell::headless::WindowState& w) {
  return std::find(w.initialization_scripts.begin(), w.initialization_scripts.end(),
                   std::string(window::TRAY_RESTORE_SCRIPT)) != w.initialization_scripts.end();
}

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(app_.start()); }
  // app_ takes its exit services from exits_, and their callbacks point back into the recorder. It
  // must therefore be declared first, so that it is still alive while app_'s destructor ends the
  // loop.
  wintest::ExitRecorder exits_;
  wintest::WindowApp app_{exits_};
};

TEST_F(Lifecycle, ClosingTheWindowLeavesTheApplicationRunning) {
  ASSERT_TRUE(app_.main());
  app_.backend->user_close("main");
  // The window has to be seen gone first: suppress_next_exit is also false before the close is
  // handled, so waiting for the flag alone could succeed too early.
  ASSERT_TRUE(wintest::eventually([&] { return !app_.main(); }));
  // The shell's exit request for its last window comes and is refused.
  ASSERT_TRUE(wintest::eventually([&] { return !app_.state->suppress_next_exit.load(); }));
  app_.settle();
  EXPECT_TRUE(app_.backend->running());
  EXPECT_FALSE(app_.ended.load());
  EXPECT_FALSE(app_.handle().dock_visible());
  EXPECT_FALSE(app_.state->quitting.load());
  EXPECT_TRUE(exits_.calls().empty());
}

TEST_F(Lifecycle, ReopenReCreatesTheClosedWindowHiddenWithTheRestoreScript) {
  ASSERT_FALSE(has_restore_script(*app_.main_state())) << "the first window of the run has no restore script";
  app_.backend->user_close("main");
  ASSERT_TRUE(wintest::eventually([&] { return !app_.main() && !app_.state->suppress_next_exit.load(); }));

  app_.backend->reopen();
  ASSERT_TRUE(wintest::eventually([&] { return app_.main_state().has_value(); }));
  // The window can be visible in the backend while its re-creation is still finishing, so the
  // snapshot is taken only after the flag has dropped.
  ASSERT_TRUE(wintest::eventually([&] { return !app_.state->main_window_creating.load(); }));
  auto w = *app_.main_state();
  EXPECT_TRUE(has_restore_script(w));
  EXPECT_FALSE(w.visible) << "the re-created window waits for the page to reveal it";

  // The page's reveal request shows, focuses and puts the dock icon back.
  window::restore_main_window(app_.handle());
  app_.settle();
  w = *app_.main_state();
  EXPECT_TRUE(w.visible);
  EXPECT_TRUE(w.focused);
  EXPECT_TRUE(app_.handle().dock_visible());
}

TEST_F(Lifecycle, RestoreUnminimizesAndShowsEvenWhenAStepFails) {
  ASSERT_TRUE(app_.main()->minimize());
  // Focus is the step made to fail; the window must still be unminimized and shown, and the dock
  // icon must return.
  app_.backend->fail("main", "set_focus", "focus refused");
  window::restore_main_window(app_.handle());
  app_.settle();
  auto w = *app_.main_state();
  EXPECT_FALSE(w.minimized);
  EXPECT_TRUE(w.visible);
  EXPECT_FALSE(w.focused);
  EXPECT_TRUE(app_.handle().dock_visible());
}

TEST_F(Lifecycle, RequestsWhileARecreationIsPendingStartNoSecondOne) {
  log::CaptureSink logs;
  app_.backend->fail("main", "create", "no display");
  app_.backend->user_close("main");
  ASSERT_TRUE(wintest::eventually([&] { return !app_.main() && !app_.state->suppress_next_exit.load(); }));

  // Hold the main thread so that the first re-creation cannot finish before the second request.
  std::promise<void> release;
  auto released = release.get_future().share();
  ASSERT_TRUE(app_.handle().post([released] { released.wait(); }));
  window::restore_main_window(app_.handle());
  // The flag is raised within the call itself, before the blocked main thread can do any work,
  // which is how the second request sees it. Nothing here may wait for the main thread until
  // release is set.
  EXPECT_TRUE(app_.state->main_window_creating.load());
  window::restore_main_window(app_.handle());
  release.set_value();

  ASSERT_TRUE(wintest::eventually([&] { return !app_.state->main_window_creating.load(); }));
  // Creation was set to fail, so each attempt would log one failure; a single record for two
  // requests proves that the second started nothing.
  EXPECT_EQ(logs.count_containing("[window] Failed to recreate main window:"), 1u);
  EXPECT_EQ(logs.count_containing("MAIN_WINDOW_CREATE_FAILED"), 1u);
  EXPECT_EQ(logs.count_containing("no display"), 1u);
  for (const auto& r : logs.records()) {
    if (r.text.find("MAIN_WINDOW_CREATE_FAILED") == std::string::npos) continue;
    EXPECT_EQ(r.target, "taloma_wevra_lib::window");
    EXPECT_EQ(r.level, log::Level::Warn);
  }

  // The flag is cleared, so the next request tries again.
  app_.backend->clear_failures();
  window::restore_main_window(app_.handle());
  EXPECT_TRUE(wintest::eventually([&] { return app_.main_state().has_value(); }));
}

TEST_F(Lifecycle, ACloseRequestWhileQuittingChangesNothing) {
  app_.state->quitting.store(true);
  // Compared with its own earlier value, so the test doesn't depend on whether the dock icon is
  // shown at the start.
  const bool dock_before = app_.handle().dock_visible();
  shell::WindowEvent close;
  close.kind = shell::WindowEvent::Kind::CloseRequested;
  window::handle_main_window_event(*app_.main(), close);
  EXPECT_FALSE(app_.state->suppress_next_exit.load());
  EXPECT_EQ(app_.handle().dock_visible(), dock_before);
  app_.state->quitting.store(false);
}

TEST(LifecycleWithoutConfig, AMissingConfigurationIsLogged) {
  wintest::WindowApp app;
  shell::Context context = shell::build_application_context();
  // With no window configurations the start creates no main window, and the restore finds nothing
  // to build from. The Lifecycle fixture can't be used because it starts with the default context.
  context.windows.clear();
  ASSERT_TRUE(app.start(std::move(context)));
  log::CaptureSink logs;
  window::restore_main_window(app.handle());
  ASSERT_TRUE(wintest::eventually([&] { return logs.count_containing("MAIN_WINDOW_CONFIG_NOT_FOUND") == 1; }));
  EXPECT_TRUE(logs.any_text_contains("Failed to find main window configuration"));
  EXPECT_TRUE(logs.any_text_contains("\"label\""));
  // The flag must drop on this early failure too; left raised, it would block later restore
  // requests as a pending re-creation does.
  EXPECT_TRUE(wintest::eventually([&] { return !app.state->main_window_creating.load(); }));
}

}  // namespace
