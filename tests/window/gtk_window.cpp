// The window channels on the real GTK/WebKitGTK shell, on a virtual display.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/run_events.hpp"
#include "commands/ipc_invoke.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/harness.hpp"
#include "shell/page_reports.hpp"
#include "shell/xvfb.hpp"
#include "state/bridge_state.hpp"
#include "support/ci.hpp"
#include "window/main_window.hpp"

namespace taloma {
namespace {

constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>window test</title></head><body><script>
(async () => {
  const I = window.__WEVRA_INTERNALS__;
  const report = (step, value) => I.invoke('test_report', { step, value: value === undefined ? null : value });
  const ipc = (channel) => I.invoke('ipc_invoke', { request: { channel } });
  window.__ipc = async (channel) => report(channel, await ipc(channel));
  try {
    const handler = I.transformCallback((message) => { report('maximizeChange', message.payload); });
    await I.invoke('plugin:event|listen', { event: 'window:onMaximizeChange', target: { kind: 'Any' }, handler });
    await report('ready', window.__TALOMA_TRAY_RESTORE__ === true);
  } catch (e) {
    await report('error', String(e));
  }
})();
</script></body></html>)HTML";

using Reports = shell::testing::PageReports;

shell::AssetProvider test_assets() {
  return [](std::string_view path) -> std::optional<shell::Asset> {
    if (path != "/index.html") return std::nullopt;
    return shell::Asset{kPage, "text/html", {{"Content-Security-Policy", "default-src 'self'; script-src 'unsafe-inline'"}}};
  };
}

TEST(GtkWindow, ToggleMaximizeTellsThePageAndCloseKeepsTheProcessRunning) {
  shell::testing::VirtualDisplay display;
  std::string why;
  if (!display.start(why)) TALOMA_SKIP_OR_FAIL(why);
  shell::testing::make_glib_warnings_fatal();
  shell::testing::TempHome home;

  Reports reports;
  auto state = std::make_shared<state::BridgeState>(http::Client{});
  std::promise<shell::AppHandle> handle_promise;
  std::atomic<bool> ended{false};
  std::thread loop([&] {
    shell::Builder b;
    b.backend(shell::gtk::make_backend()).manage<state::BridgeState>(state);
    b.on_window_event(window::on_window_event);
    b.invoke_handler([&](const shell::AppHandle& app, shell::Invoke& call) {
      if (call.command == "test_report") {
        reports.push(std::get<nlohmann::json>(call.body));
        call.resolver.resolve(nullptr);
        return true;
      }
      return commands::invoke_handler(app, call);
    });
    b.setup([&](const shell::AppHandle& app) -> shell::Status {
      handle_promise.set_value(app);
      return {};
    });
    auto context = shell::build_application_context(test_assets());
    // The test's own report command, granted like the page's.
    context.grants.push_back({"test_report", "main", shell::ExecutionContext::Local});
    auto app = b.build(std::move(context));
    if (!app) {
      handle_promise.set_value(shell::AppHandle());
      return;
    }
    app->run(app::on_run_event);
    ended = true;
  });
  shell::AppHandle app = handle_promise.get_future().get();
  ASSERT_TRUE(app) << "the GTK application could not be built";
  auto finish = [&] {
    state->quitting.store(true);
    state->exit_allowed.store(true);
    app.exit(0);
    shell::testing::join_gtk_loop(loop);
  };

  EXPECT_EQ(reports.next("ready"), false) << "the first window of the run has no restore flag";
  auto main = app.get_window(window::MAIN_WINDOW_LABEL);
  ASSERT_TRUE(main);

  // The window stays hidden, as it is created: a virtual display has no window manager, and
  // only an unmapped window's maximize is carried out without one.
  // Each toggle answers, flips the window and reaches the page's listener with the new state,
  // which "window:isMaximized" then reports too.
  for (const bool expected : {true, false}) {
    SCOPED_TRACE(expected ? "maximize" : "restore");
    reports.clear();
    ASSERT_TRUE(main->eval("window.__ipc('window:toggleMaximize')"));
    EXPECT_EQ(reports.next("window:toggleMaximize"),
              (nlohmann::json{{"ok", true}, {"data", {{"ok", true}}}, {"error", nullptr}}));
    // The toggle's own event may still see the old state; the window system's report of the
    // change must then follow with the new one.
    for (;;) {
      auto change = reports.next("maximizeChange");
      ASSERT_TRUE(change.is_object()) << "no window:onMaximizeChange with the new state reached the page";
      ASSERT_TRUE(change["isMaximized"].is_boolean());
      if (change["isMaximized"] == expected) break;
    }
    EXPECT_TRUE(shell::testing::eventually([&] { return main->is_maximized() == shell::Result<bool>(expected); }));
    ASSERT_TRUE(main->eval("window.__ipc('window:isMaximized')"));
    EXPECT_EQ(reports.next("window:isMaximized"),
              (nlohmann::json{{"ok", true}, {"data", {{"isMaximized", expected}}}, {"error", nullptr}}));
  }

  // The page closes its window: the window goes, the process stays. Reopened, the new window
  // loads its page with the restore flag, and closes the same way. (Run with GLib warnings
  // fatal: the close once touched the finalised web view.)
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(main->eval("window.__ipc('window:close')"));
    ASSERT_TRUE(shell::testing::eventually([&] { return !app.get_window(window::MAIN_WINDOW_LABEL); }));
    ASSERT_TRUE(shell::testing::eventually([&] { return !state->suppress_next_exit.load(); }))
        << "the exit request for the last window never came";
    EXPECT_TRUE(app.post_and_wait([] {})) << "the event loop still answers";
    EXPECT_FALSE(ended.load());
    EXPECT_FALSE(state->quitting.load());
    EXPECT_FALSE(app.dock_visible());

    reports.clear();
    window::restore_main_window(app);
    EXPECT_EQ(reports.next("ready"), true) << "a re-created window has the restore flag";
    main = app.get_window(window::MAIN_WINDOW_LABEL);
    ASSERT_TRUE(main);
  }
  finish();
}

}  // namespace
}  // namespace taloma
