/*
 * Exercises the window channels against a headless window system, checking the replies, the
 * window's recorded state and the events the page receives. Most calls go straight to the
 * dispatcher with the main window as sender; the last test takes the page's command to see the
 * envelope around the answer. Events and the end of a window arrive after the reply, so tests
 * settle the application or poll before looking at them. Failures are injected by operation name
 * and must come back as "WINDOW_CONTROL_FAILED".
 */
#include <gtest/gtest.h>

#include <string>

#include "commands/dispatcher.hpp"
#include "commands/window_channels.hpp"
#include "window/window_harness.hpp"

using nlohmann::json;
using namespace taloma;

namespace {

class WindowChannels : public ::testing::Test {
 protected:
  // The listener is registered before any test body runs, so maximize_events() can see the first
  // change as well.
  void SetUp() override {
    ASSERT_TRUE(app_.start());
    // The page's listener for the maximize event.
    auto id = app_.backend->invoke("main", "plugin:event|listen",
                                   json{{"event", "window:onMaximizeChange"}, {"target", {{"kind", "Any"}}},
                                        {"handler", 7}});
    ASSERT_TRUE(id) << id.error();
  }
  // The sender is the current main window, which must therefore exist. After a close, a test has
  // to bring a window handle it took earlier.
  core::Result<json> call(const std::string& channel, const json& payload = nullptr) {
    return commands::dispatch_ipc(app_.handle(), *app_.main(), *app_.state, channel, payload);
  }
  // Settles first, so that events still on their way are counted, then returns the maximize
  // payloads in order of delivery.
  std::vector<json> maximize_events() {
    app_.settle();
    std::vector<json> out;
    const auto w = app_.main_state();
    for (const auto& d : w->deliveries) {
      if (d.event == "window:onMaximizeChange") out.push_back(json::parse(d.payload_json));
    }
    return out;
  }

  // Has to stay above app_, which is built from it: members are created in this order and
  // destroyed in reverse, so the recorder outlives the application.
  wintest::ExitRecorder exits_;
  wintest::WindowApp app_{exits_};
};

TEST_F(WindowChannels, ToggleMaximizeFlipsTheStateAndTellsThePage) {
  ASSERT_EQ(call("window:toggleMaximize", json{{"ignored", true}}), (json{{"ok", true}}));
  EXPECT_TRUE(app_.main_state()->maximized);
  EXPECT_EQ(call("window:isMaximized"), (json{{"isMaximized", true}}));
  ASSERT_TRUE(wintest::eventually([&] { return !maximize_events().empty(); }));
  EXPECT_EQ(maximize_events().front(), (json{{"isMaximized", true}}));

  ASSERT_EQ(call("window:toggleMaximize"), (json{{"ok", true}}));
  EXPECT_FALSE(app_.main_state()->maximized);
  EXPECT_EQ(call("window:isMaximized"), (json{{"isMaximized", false}}));
  // Waits for the last event, as the first one is still in the list. Calling back() is fine
  // because the earlier wait has seen at least one entry.
  ASSERT_TRUE(wintest::eventually([&] { return maximize_events().back() == json{{"isMaximized", false}}; }));
}

TEST_F(WindowChannels, ShellFailuresBecomeWindowControlFailedAndNothingIsEmitted) {
  struct Case {
    std::string channel, operation;
  };
  // Toggling has two places to fail, reading the present state and then changing it, and each gets
  // its own row.
  const Case cases[] = {{"window:toggleMaximize", "is_maximized"},
                        {"window:toggleMaximize", "maximize"},
                        {"window:isMaximized", "is_maximized"},
                        {"window:minimize", "minimize"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel + " / " + c.operation);
    // Without this, the failure of an earlier row would stay active and "is_maximized" would hide
    // the "maximize" failure in the second row.
    app_.backend->clear_failures();
    app_.backend->fail("main", c.operation, "the window system said no");
    auto r = call(c.channel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), core::make_app_error("WINDOW_CONTROL_FAILED", "the window system said no"));
  }
  app_.backend->clear_failures();
  EXPECT_FALSE(app_.main_state()->maximized);
  EXPECT_FALSE(app_.main_state()->minimized);
  EXPECT_TRUE(maximize_events().empty());
}

TEST_F(WindowChannels, Minimize) {
  ASSERT_EQ(call("window:minimize"), (json{{"ok", true}}));
  EXPECT_TRUE(app_.main_state()->minimized);
}

TEST_F(WindowChannels, CloseDestroysTheWindowAndTheApplicationStays) {
  ASSERT_EQ(call("window:close"), (json{{"ok", true}}));
  // Both conditions are needed: the window is gone and the flag that suppresses the next exit has
  // been used up. Looking earlier could find the close only half done.
  ASSERT_TRUE(wintest::eventually([&] { return !app_.main() && !app_.state->suppress_next_exit.load(); }));
  app_.settle();
  EXPECT_TRUE(app_.backend->running());
  EXPECT_FALSE(app_.handle().dock_visible());
  // Destroying the last window must not count as a request to end the application.
  EXPECT_TRUE(exits_.calls().empty());
}

// The dock icon is hidden before the close is tried and is not brought back when it fails. The
// exit flag is cleared, so it cannot carry over to a later exit.
TEST_F(WindowChannels, ARefusedCloseClearsTheFlagAndLeavesTheDockHidden) {
  app_.backend->fail("main", "close", "busy");
  auto r = call("window:close");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), core::make_app_error("WINDOW_CONTROL_FAILED", "Failed to close main window",
                                            json{{"reason", "busy"}}));
  EXPECT_FALSE(app_.state->suppress_next_exit.load());
  EXPECT_FALSE(app_.handle().dock_visible());
  EXPECT_TRUE(app_.main());
}

TEST_F(WindowChannels, RevealAlwaysSucceedsAlsoWhileARecreationIsPending) {
  ASSERT_EQ(call("app:revealWindow"), (json{{"ok", true}}));
  app_.settle();
  EXPECT_TRUE(app_.main_state()->visible);

  // A copy of the handle, taken while the window exists: the later call needs a sender, and
  // app_.main() is empty by then.
  const shell::Window sender = *app_.main();
  app_.backend->user_close("main");
  ASSERT_TRUE(wintest::eventually([&] { return !app_.main() && !app_.state->suppress_next_exit.load(); }));
  // Stands for a re-creation already under way. The reveal must still answer ok but must not start
  // a second one, so no window appears.
  app_.state->main_window_creating.store(true);
  EXPECT_EQ(commands::dispatch_ipc(app_.handle(), sender, *app_.state, "app:revealWindow", nullptr),
            (json{{"ok", true}}));
  app_.settle();
  EXPECT_FALSE(app_.main()) << "a pending re-creation is not doubled";
  app_.state->main_window_creating.store(false);
}

// A successful answer sits under "data", and "error" is present as null instead of being left out.
TEST_F(WindowChannels, TheEnvelopeCarriesTheAnswer) {
  auto reply = app_.backend->invoke("main", "ipc_invoke", json{{"request", {{"channel", "window:isMaximized"}}}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(json::parse(*reply), (json{{"ok", true}, {"data", {{"isMaximized", false}}}, {"error", nullptr}}));
}

}  // namespace
