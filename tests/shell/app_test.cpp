/*
 * Drives the shell's windows, commands, events and exit against a headless backend, so no display
 * is needed. Apart from the two tests that look only at the context and the builder, each test
 * hands a Builder to Harness::start, which runs the event loop on a second thread; the test thread
 * then plays the page through h.backend and the application through h.handle(). Results cross
 * threads by promise, mutex-guarded vectors or polling with eventually(). To show that an event
 * was not delivered, a test emits a later marker and looks at what arrived. TempHome is declared
 * before Harness so that the folder outlives the running loop.
 */
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "shell/page_script.hpp"
#include "shell/plugins.hpp"

namespace taloma::shell {
namespace {

using testing::context_granting;
using testing::eventually;
using testing::Harness;
using testing::TempHome;

// A grant matches on three things together: command, window label and execution context. The first
// loop changes one of them at a time, so a command allowed for main at Local must fail for Remote
// and again for another label.
TEST(ShellContext, IdentityWindowAndGrants) {
  auto c = build_application_context();
  EXPECT_EQ(c.product_name, "Taloma");
  EXPECT_EQ(c.version, "1.1.0");
  EXPECT_EQ(c.identifier, "com.taloma.desktop");
  ASSERT_EQ(c.windows.size(), 1u);
  const auto* w = c.window_config("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->width, 400);
  EXPECT_EQ(w->height, 720);
  EXPECT_EQ(w->min_width, 400);
  EXPECT_EQ(w->min_height, 720);
  EXPECT_FALSE(w->visible);
  EXPECT_TRUE(w->center);
  // The page's grants and nothing else: the main window's page at the own origin only.
  for (const char* cmd : {"ipc_invoke", "plugin:event|listen", "plugin:event|unlisten", "plugin:window|start_dragging",
                          "plugin:window|internal_toggle_maximize"}) {
    EXPECT_TRUE(c.permits(cmd, "main", ExecutionContext::Local)) << cmd;
    EXPECT_FALSE(c.permits(cmd, "main", ExecutionContext::Remote)) << cmd;
    EXPECT_FALSE(c.permits(cmd, "other", ExecutionContext::Local)) << cmd;
  }
  // Some of these share a plugin with a granted command, such as plugin:window|hide beside
  // plugin:window|start_dragging, which shows that a grant opens a single command and not its
  // whole plugin.
  for (const char* cmd : {"plugin:window|is_maximized", "plugin:window|hide", "plugin:window|set_size",
                          "plugin:window|close", "plugin:autostart|enable", "plugin:log|log",
                          "plugin:window-state|save_window_state", "plugin:app|version"}) {
    EXPECT_FALSE(c.permits(cmd, "main", ExecutionContext::Local)) << cmd;
  }
  auto index = c.assets("/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->content_type, "text/html");
  ASSERT_EQ(index->headers.size(), 1u);
  EXPECT_EQ(index->headers[0].first, "Content-Security-Policy");
  EXPECT_FALSE(c.assets("/missing.js"));
}

// No backend() call comes before build(), which reports that as an error value. Harness::start
// makes the call for the tests that run an application.
TEST(ShellBuilder, RefusesToBuildWithoutBackend) {
  auto built = Builder().build(build_application_context());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message, "no shell backend selected");
}

TEST(ShellApp, CreatesHiddenCentredMainWindowBeforeSetup) {
  TempHome home;
  Harness h;
  std::promise<std::optional<headless::WindowState>> seen_in_setup;
  auto backend = h.backend;
  Builder b;
  // The hook runs on the loop thread when the window already exists. It copies the window's state
  // out through the promise, so the checks below see the state at setup and not a later one.
  b.setup([&, backend](const AppHandle& app) -> Status {
    EXPECT_TRUE(app.is_main_thread());
    EXPECT_TRUE(app.get_window("main").has_value());
    seen_in_setup.set_value(backend->window_state("main"));
    return {};
  });
  ASSERT_TRUE(h.start(std::move(b)));
  auto w = seen_in_setup.get_future().get();
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->visible);
  // At scale 1 the configured 400x720 is the same in physical pixels. Centring in the work area
  // noted below gives x = (1920 - 400) / 2 = 760 and y = (1040 - 720) / 2 = 160.
  EXPECT_EQ(w->inner, (PhysicalSize{400, 720}));
  ASSERT_TRUE(w->min_size);
  EXPECT_EQ(*w->min_size, (LogicalSize{400, 720}));
  // Work area 1920x1040 at the origin.
  EXPECT_EQ(w->position, (PhysicalPosition{760, 160}));
  ASSERT_FALSE(w->initialization_scripts.empty());
  EXPECT_EQ(w->initialization_scripts[0], internals_script());
}

TEST(ShellApp, ManagedStateByType) {
  struct Counter {
    int n = 7;
  };
  TempHome home;
  Harness h;
  Builder b;
  // Managed state is found by its C++ type alone. For a type that was not managed, try_state gives
  // null while state throws, so a caller unsure of the type has to use try_state.
  b.manage(std::make_shared<Counter>());
  ASSERT_TRUE(h.start(std::move(b)));
  EXPECT_EQ(h.handle().state<Counter>().n, 7);
  EXPECT_EQ(h.handle().try_state<std::string>(), nullptr);
  EXPECT_THROW(h.handle().state<std::string>(), std::logic_error);
}

// One row of the routing table: the sender, the command and the exact answer. On success expected
// holds JSON text, so a string result keeps its quotes; on rejection it holds the bare message.
// label stands last with a default so that rows sent from main can leave it out.
struct RouteCase {
  const char* name;
  std::string command;
  bool trusted;
  InvokeOutcome expected;
  std::string label = "main";
};
// GoogleTest finds this through the parameter's namespace and prints the case name in a failure;
// without it the struct would be shown as raw bytes.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class ShellRouting : public ::testing::TestWithParam<RouteCase> {};

TEST_P(ShellRouting, CommandsReachTheirHandlerOrAreRejected) {
  TempHome home;
  Harness h;
  Builder b;
  b.invoke_handler([](const AppHandle&, Invoke& call) {
    if (call.command != "ipc_invoke") return false;
    call.resolver.resolve_json_text(R"({"ok":true,"data":null,"error":null})");
    return true;
  });
  // Two builtin commands beyond the page's grants, to show that a grant is what opens them.
  ASSERT_TRUE(h.start(std::move(b), context_granting({"plugin:app|version", "plugin:window|is_maximized"})));
  // The row sent from "second" needs a real window behind it. The label must change because a
  // second window named main would be refused, and the grants stay tied to main, which is what
  // that row tests.
  WindowConfig second = main_window_config();
  second.label = "second";
  ASSERT_TRUE(h.handle().create_window(second));
  const auto& c = GetParam();
  auto f = h.backend->invoke_async(c.label, c.command, nlohmann::json::object(), c.trusted);
  // The bounded wait turns a call that is never answered into a failed assertion, where get()
  // alone would block.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(f.get(), c.expected);
}

// An ungranted command, a foreign origin and a window without the grant all give the same "not
// found" text, so the page cannot tell a forbidden command from an unknown one. In trailing_char
// the message has two spaces: one belongs to the command, one to the sentence. Case names become
// test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ShellRouting,
    ::testing::Values(
        RouteCase{"app_command", "ipc_invoke", true, R"({"ok":true,"data":null,"error":null})"},
        RouteCase{"case_differs", "IPC_invoke", true, std::unexpected(std::string("Command IPC_invoke not found"))},
        RouteCase{"trailing_char", "ipc_invoke ", true, std::unexpected(std::string("Command ipc_invoke  not found"))},
        RouteCase{"ungranted_window_command", "plugin:window|hide", true,
                  std::unexpected(std::string("Command plugin:window|hide not found"))},
        RouteCase{"plugin_command_without_grant", "plugin:autostart|enable", true,
                  std::unexpected(std::string("Command plugin:autostart|enable not found"))},
        RouteCase{"granted_builtin", "plugin:app|version", true, R"("1.1.0")"},
        RouteCase{"granted_query", "plugin:window|is_maximized", true, "false"},
        RouteCase{"foreign_origin", "ipc_invoke", false, std::unexpected(std::string("Command ipc_invoke not found"))},
        RouteCase{"grant_of_another_window", "ipc_invoke", true,
                  std::unexpected(std::string("Command ipc_invoke not found")), "second"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShellInvoke, HandlerGetsCallAndAnswersFromAnotherThread) {
  TempHome home;
  Harness h;
  std::promise<std::string> label;
  Builder b;
  b.invoke_handler([&](const AppHandle&, Invoke& call) {
    if (call.command != "ipc_invoke") return false;
    // A promise can be set only once, so this handler serves a single ipc_invoke per test.
    label.set_value(call.window.label());
    auto args = std::get<nlohmann::json>(call.body);
    // The thread is detached and may run after the handler has returned, so it takes copies of the
    // arguments and the resolver and keeps no reference to call. Returning true claims the command
    // although its answer is still to come.
    std::thread([args, resolver = call.resolver] { resolver.resolve(args["request"]); }).detach();
    return true;
  });
  ASSERT_TRUE(h.start(std::move(b)));
  auto out = h.backend->invoke("main", "ipc_invoke", {{"request", {{"channel", "a:b"}}}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, R"({"channel":"a:b"})");
  EXPECT_EQ(label.get_future().get(), "main");
}

// Both commands are granted, since otherwise they would be turned away as not found before showing
// anything about answers. For "drop" the handler claims the call and keeps no resolver, which must
// still give the page a rejection. For "twice" the first answer stands and the later resolve(1)
// has no effect.
TEST(ShellInvoke, DroppedCallIsRejectedAndSecondAnswerIgnored) {
  TempHome home;
  Harness h;
  Builder b;
  b.invoke_handler([](const AppHandle&, Invoke& call) {
    if (call.command == "drop") return true;  // takes the call and forgets it
    call.resolver.reject("first");
    call.resolver.resolve(1);
    return true;
  });
  ASSERT_TRUE(h.start(std::move(b), context_granting({"drop", "twice"})));
  EXPECT_EQ(h.backend->invoke("main", "drop", {}),
            InvokeOutcome(std::unexpected(std::string("the command was dropped without an answer"))));
  EXPECT_EQ(h.backend->invoke("main", "twice", {}), InvokeOutcome(std::unexpected(std::string("first"))));
}

TEST(ShellEvents, ListenEmitUnlisten) {
  TempHome home;
  Harness h;
  ASSERT_TRUE(h.start(Builder()));
  auto listened = h.backend->invoke("main", "plugin:event|listen",
                                    {{"event", "vpn:onStatus"}, {"target", {{"kind", "Any"}}}, {"handler", 4242}});
  ASSERT_TRUE(listened) << listened.error();
  // The listen command answers with the listener's id as JSON text. The page's handler number,
  // 4242, is a separate value: the id is needed to unlisten, the handler number to dispatch.
  const auto event_id = nlohmann::json::parse(*listened).get<std::uint64_t>();

  // From a thread that is not the main thread.
  std::thread([&] { ASSERT_TRUE(h.handle().emit("vpn:onStatus", {{"state", "connected"}})); }).join();
  ASSERT_TRUE(h.handle().emit("selection:onChange", nlohmann::json::object()));  // no listener
  // emit can return before the page has received the event, so the delivery is polled for. A count
  // of exactly one also shows that the event without a listener left no trace.
  ASSERT_TRUE(eventually([&] { return h.backend->window_state("main")->deliveries.size() == 1; }));
  auto d = h.backend->window_state("main")->deliveries.at(0);
  EXPECT_EQ(d.event, "vpn:onStatus");
  EXPECT_EQ(d.event_id, event_id);
  EXPECT_EQ(d.handler, 4242u);
  EXPECT_EQ(d.payload_json, R"({"state":"connected"})");
  // Delivery reaches the page as an evaluated script that names the handler number, which is why
  // the last script is searched for the dispatch call.
  EXPECT_NE(h.backend->window_state("main")->evaluated_scripts.back().find("e.dispatch(4242,"), std::string::npos);

  ASSERT_TRUE(h.backend->invoke("main", "plugin:event|unlisten", {{"event", "vpn:onStatus"}, {"eventId", event_id}}));
  ASSERT_TRUE(h.handle().emit("vpn:onStatus", {{"state", "disconnected"}}));
  // A marker event after the removed one proves the removed one was not delivered.
  ASSERT_TRUE(h.backend->invoke("main", "plugin:event|listen", {{"event", "marker"}, {"handler", 1}}));
  ASSERT_TRUE(h.handle().emit("marker", nullptr));
  ASSERT_TRUE(eventually([&] { return h.backend->window_state("main")->deliveries.size() == 2; }));
  // Had the unlistened handler still been called, the "disconnected" event would take index 1 and
  // the marker would come after it.
  EXPECT_EQ(h.backend->window_state("main")->deliveries.at(1).event, "marker");
}

TEST(ShellEvents, ReloadDropsListenersAndBadNamesAreRefused) {
  TempHome home;
  Harness h;
  ASSERT_TRUE(h.start(Builder()));
  ASSERT_TRUE(h.backend->invoke("main", "plugin:event|listen", {{"event", "x"}, {"handler", 9}}));
  // A reload ends the page that registered handler 9, so its listener must go too. The marker
  // listener is added after the reload, and "x" is emitted before "marker": a surviving listener
  // would make "x" the first delivery.
  h.backend->page_reload("main");
  ASSERT_TRUE(h.backend->invoke("main", "plugin:event|listen", {{"event", "marker"}, {"handler", 1}}));
  ASSERT_TRUE(h.handle().emit("x", 1));
  ASSERT_TRUE(h.handle().emit("marker", 2));
  ASSERT_TRUE(eventually([&] { return !h.backend->window_state("main")->deliveries.empty(); }));
  EXPECT_EQ(h.backend->window_state("main")->deliveries.size(), 1u);
  EXPECT_EQ(h.backend->window_state("main")->deliveries[0].event, "marker");

  // Event names are checked on both sides: a space is refused by emit and a quote by listen. The
  // last call has a good name but lacks the handler, without which there is nothing to dispatch
  // to.
  EXPECT_FALSE(h.handle().emit("bad name", 1));
  EXPECT_FALSE(h.backend->invoke("main", "plugin:event|listen", {{"event", "a\"b"}, {"handler", 1}}));
  EXPECT_FALSE(h.backend->invoke("main", "plugin:event|listen", {{"event", "ok"}}));
}

TEST(ShellMainThread, PostRunsAtOnceOnMainAndQueuesElsewhere) {
  TempHome home;
  Harness h;
  ASSERT_TRUE(h.start(Builder()));
  auto app = h.handle();
  EXPECT_FALSE(app.is_main_thread());
  std::thread::id ran_on;
  bool nested_ran_inline = false;
  // Already on the main thread, the nested post must run its function before returning, so ran is
  // true when it is copied out. The nested post_and_wait must run inline as well: queued, it would
  // wait for the very thread it is holding.
  ASSERT_TRUE(app.post_and_wait([&] {
    ran_on = std::this_thread::get_id();
    bool ran = false;
    (void)app.post([&] { ran = true; });
    (void)app.post_and_wait([] {});
    nested_ran_inline = ran;
  }));
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(nested_ran_inline);
  // run_on_main carries the function's return value back inside a result, so the call's own
  // success is checked before the value.
  auto r = app.run_on_main([&] { return app.is_main_thread(); });
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

TEST(ShellMainThread, PostAndWaitRefusedWhileExitBlocks) {
  TempHome home;
  Harness h;
  ASSERT_TRUE(h.start(Builder()));
  auto app = h.handle();
  std::atomic<bool> worker_fn_ran{false};
  std::promise<Status> worker_result;
  // The main thread blocks as the exit does, while a worker asks it for work. The test's own
  // wait was started before the block, so it is not cancelled.
  ASSERT_TRUE(app.post_and_wait([&] {
    // With the flag set, a worker's post_and_wait has to fail at once. If it queued its function
    // and waited, the main thread would be waiting for the worker and the worker for the main
    // thread.
    app.set_exit_blocking(true);
    std::thread worker([&] { worker_result.set_value(app.post_and_wait([&] { worker_fn_ran = true; })); });
    auto f = worker_result.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto st = f.get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "the main thread is blocked by the exit");
    worker.join();
    // Cleared again so that the round trip below and the harness's own shutdown find a main thread
    // that accepts work.
    app.set_exit_blocking(false);
  }));
  // One more round trip through the main thread gives a wrongly queued worker function the chance
  // to run before the flag is read.
  ASSERT_TRUE(app.post_and_wait([] {}));
  EXPECT_FALSE(worker_fn_ran);
}

TEST(ShellExit, RunEventHandlerDecidesAndRunReturnsCode) {
  TempHome home;
  Harness h;
  std::mutex m;
  std::vector<std::pair<RunEvent::Kind, std::optional<int>>> seen;
  int refusals = 1;
  h.on_run([&](const AppHandle&, RunEvent& e) {
    std::lock_guard lock(m);
    seen.emplace_back(e.kind, e.exit_code);
    // The first request finds refusals at 1 and is prevented; the second finds 0 and goes through.
    // The lock is held until prevent_exit has been called, so a test that sees the request in seen
    // knows that the refusal is already made.
    if (e.kind == RunEvent::Kind::ExitRequested && refusals-- > 0) e.prevent_exit();
  });
  ASSERT_TRUE(h.start(Builder()));
  h.handle().exit(3);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return !seen.empty() && seen.back().first == RunEvent::Kind::ExitRequested;
  }));
  EXPECT_TRUE(h.backend->running());
  h.handle().exit(0);
  h.join();
  EXPECT_EQ(h.exit_code, 0);
  std::lock_guard lock(m);
  // Other run events may come before these, so only the last three are compared: the refused
  // request with code 3, the accepted one with code 0, then Exit. After that the loop is gone and
  // post reports failure.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[seen.size() - 3], std::make_pair(RunEvent::Kind::ExitRequested, std::optional<int>(3)));
  EXPECT_EQ(seen[seen.size() - 2], std::make_pair(RunEvent::Kind::ExitRequested, std::optional<int>(0)));
  EXPECT_EQ(seen.back().first, RunEvent::Kind::Exit);
  EXPECT_FALSE(h.handle().post([] {}));
}

TEST(ShellWindows, CloseDestroysAndLastWindowRaisesExitRequest) {
  TempHome home;
  Harness h;
  std::mutex m;
  std::vector<WindowEvent::Kind> events;
  std::vector<std::optional<int>> exit_requests;
  h.on_run([&](const AppHandle&, RunEvent& e) {
    if (e.kind != RunEvent::Kind::ExitRequested) return;
    std::lock_guard lock(m);
    exit_requests.push_back(e.exit_code);
    // Each exit request is refused here, which keeps the application alive without windows. The
    // Harness destructor removes this handler before it asks for the exit; otherwise its join
    // would not return.
    e.prevent_exit();
  });
  Builder b;
  b.on_window_event([&](const Window& w, const WindowEvent& e) {
    EXPECT_EQ(w.label(), "main");
    std::lock_guard lock(m);
    events.push_back(e.kind);
  });
  ASSERT_TRUE(h.start(std::move(b)));
  auto old = h.handle().get_window("main");
  ASSERT_TRUE(old);
  ASSERT_TRUE(old->close());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return exit_requests.size() == 1;
  }));
  {
    std::lock_guard lock(m);
    EXPECT_EQ(events, (std::vector{WindowEvent::Kind::CloseRequested, WindowEvent::Kind::Destroyed}));
    // An exit request raised by the last window closing carries no code, unlike one from exit(n).
    EXPECT_EQ(exit_requests[0], std::nullopt);
  }
  EXPECT_FALSE(h.handle().get_window("main"));
  // A handle can outlive its window. Operations on it then return an error that names the label,
  // and creating a new window with that label does not revive it: the two handles compare unequal.
  auto gone = old->show();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "window `main` is gone");

  // Re-created from the same configuration with an extra script.
  auto again = h.handle().create_window(main_window_config(), {"window.__TALOMA_TRAY_RESTORE__ = true;"});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_FALSE(*again == *old);
  EXPECT_FALSE(old->is_valid());
  EXPECT_TRUE(again->is_valid());
  auto st = h.backend->window_state("main");
  ASSERT_TRUE(st);
  // The internals script comes first and the caller's scripts follow, so an extra script can rely
  // on the internals being there.
  ASSERT_EQ(st->initialization_scripts.size(), 2u);
  EXPECT_EQ(st->initialization_scripts[0], internals_script());
  EXPECT_EQ(st->initialization_scripts[1], "window.__TALOMA_TRAY_RESTORE__ = true;");
  EXPECT_FALSE(st->visible);
  auto dup = h.handle().create_window(main_window_config());
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "a window with label `main` already exists");
}

TEST(ShellWindows, OperationsQueriesAndInjectedFailures) {
  TempHome home;
  Harness h;
  // The monitor and the frame are set before start because the main window is created and measured
  // during it. At scale 2.0 the logical 400x720 becomes 800x1440, and the frame adds 56 to the
  // height: 1440 + 56 = 1496.
  h.backend->set_monitors({Monitor{"m", {0, 0}, {2880, 1800}, {{0, 50}, {2880, 1700}}, 2.0}});
  h.backend->set_frame({0, 56});
  ASSERT_TRUE(h.start(Builder(), context_granting({"plugin:window|is_maximized"})));
  auto w = *h.handle().get_window("main");
  EXPECT_EQ(*w.inner_size(), (PhysicalSize{800, 1440}));
  EXPECT_EQ(*w.outer_size(), (PhysicalSize{800, 1496}));
  EXPECT_EQ(*w.scale_factor(), 2.0);
  auto mon = w.current_monitor();
  ASSERT_TRUE(mon && *mon);
  EXPECT_EQ((*mon)->work_area.size, (PhysicalSize{2880, 1700}));
  // The minimum goes down first because 350x600 lies below the configured 400x720. The new size is
  // 350 x 2 = 700 by 600 x 2 = 1200.
  ASSERT_TRUE(w.set_min_size(LogicalSize{300, 500}));
  ASSERT_TRUE(w.set_size(LogicalSize{350, 600}));
  EXPECT_EQ(*w.inner_size(), (PhysicalSize{700, 1200}));
  // Centring uses the outer size, 700x1256, inside the work area that starts at y = 50: x = (2880
  // - 700) / 2 = 1090 and y = 50 + (1700 - 1256) / 2 = 272.
  ASSERT_TRUE(w.center());
  EXPECT_EQ(*w.outer_position(), (PhysicalPosition{1090, 272}));
  ASSERT_TRUE(w.maximize());
  EXPECT_TRUE(*w.is_maximized());
  ASSERT_TRUE(h.backend->invoke("main", "plugin:window|internal_toggle_maximize", {}));
  EXPECT_FALSE(*w.is_maximized());
  ASSERT_TRUE(h.backend->invoke("main", "plugin:window|start_dragging", {}));
  EXPECT_EQ(h.backend->window_state("main")->drag_starts, 1);

  // The injected failure must reach both callers unchanged: the window handle as an error and the
  // page as a rejection with the same message. The page's query needs the extra grant given at
  // start.
  h.backend->fail("main", "is_maximized", "query refused");
  auto q = w.is_maximized();
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message, "query refused");
  EXPECT_EQ(h.backend->invoke("main", "plugin:window|is_maximized", {}),
            InvokeOutcome(std::unexpected(std::string("query refused"))));
}

TEST(ShellDock, HiddenDockMapsToSkipTaskbar) {
  TempHome home;
  Harness h;
  ASSERT_TRUE(h.start(Builder()));
  auto app = h.handle();
  EXPECT_TRUE(app.dock_visible());
  ASSERT_TRUE(app.set_dock_visibility(false));
  EXPECT_FALSE(app.dock_visible());
  // Windows that already exist are updated some time after the call, hence the polling. A window
  // created while the dock is hidden must have the flag as soon as create_window returns, so
  // "other" is checked directly.
  ASSERT_TRUE(eventually([&] { return h.backend->window_state("main")->skip_taskbar; }));
  WindowConfig other = main_window_config();
  other.label = "other";
  ASSERT_TRUE(app.create_window(other));
  EXPECT_TRUE(h.backend->window_state("other")->skip_taskbar);
  ASSERT_TRUE(app.set_dock_visibility(true));
  ASSERT_TRUE(eventually([&] {
    return !h.backend->window_state("main")->skip_taskbar && !h.backend->window_state("other")->skip_taskbar;
  }));
}

TEST(ShellMenu, BuiltMenuAndEventsReachHandlers) {
  TempHome home;
  Harness h;
  std::promise<std::string> clicked;
  Builder b;
  b.menu([](const AppHandle&) -> Result<Menu> {
    MenuItem quit;
    quit.id = "quit";
    quit.text = "Quit";
    return Menu{{quit}};
  });
  b.on_menu_event([&](const AppHandle& app, const MenuEvent& e) {
    EXPECT_TRUE(app.is_main_thread());
    clicked.set_value(e.id);
  });
  ASSERT_TRUE(h.start(std::move(b)));
  // The built menu is checked in two places, the application handle and the backend, before a
  // click is simulated by its item id.
  ASSERT_TRUE(h.handle().menu());
  EXPECT_EQ(h.handle().menu()->items.at(0).id, "quit");
  EXPECT_EQ(h.backend->menu()->items.at(0).text, "Quit");
  h.backend->menu_event("quit");
  EXPECT_EQ(clicked.get_future().get(), "quit");
}

TEST(ShellRunEvents, ReopenReportsVisibility) {
  TempHome home;
  Harness h;
  std::promise<bool> visible;
  h.on_run([&](const AppHandle&, RunEvent& e) {
    if (e.kind == RunEvent::Kind::Reopen) visible.set_value(e.has_visible_windows);
  });
  ASSERT_TRUE(h.start(Builder()));
  h.backend->reopen();
  // The main window starts hidden and nothing here shows it, so the reopen must report no visible
  // window.
  EXPECT_FALSE(visible.get_future().get());
}

}  // namespace
}  // namespace taloma::shell
