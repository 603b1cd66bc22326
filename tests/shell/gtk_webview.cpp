// The real GTK/WebKitGTK shell on a virtual display with a small page of its own.
#include <condition_variable>
#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "page_reports.hpp"
#include "support/ci.hpp"
#include "xvfb.hpp"

namespace taloma::shell {
namespace {

using testing::TempHome;
using testing::VirtualDisplay;

// The page reports each step and awaits the reply before the next, so the order of reports follows
// the script. eventId is filled in before "listening" is reported; the test emits only after that
// report, so the callback finds the id it needs to unlisten. The callback then tries three
// ungranted commands and ends with a drag.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>shell test</title></head>
<body><header data-wevra-drag-region></header>
<script>
(async () => {
  const I = window.__WEVRA_INTERNALS__;
  const report = (step, value) => I.invoke('test_report', { step, value: value === undefined ? null : value });
  window.__report = report;
  try {
    const envelope = await I.invoke('ipc_invoke', { request: { channel: 'no:such' } });
    await report('envelope', JSON.stringify(envelope));
    const missing = await fetch('/missing.txt');
    const data = await fetch('/data.json');
    await report('fetch', { missing: missing.status, type: data.headers.get('content-type'),
                            extra: data.headers.get('x-test'), body: await data.json() });
    let eventId = null;
    const handler = I.transformCallback(async (message) => {
      await report('event', message);
      window.__WEVRA_EVENT_PLUGIN_INTERNALS__.unregisterListener('test:onPing', eventId);
      await I.invoke('plugin:event|unlisten', { event: 'test:onPing', eventId });
      await report('unlistened', eventId);
      for (const cmd of ['plugin:window|hide', 'plugin:autostart|enable', 'no_such_command']) {
        try { await I.invoke(cmd, {}); await report('accepted', cmd); }
        catch (e) { await report('rejected', String(e)); }
      }
      await report('drag', await I.invoke('plugin:window|start_dragging', {}));
    });
    eventId = await I.invoke('plugin:event|listen', { event: 'test:onPing', target: { kind: 'Any' }, handler });
    await report('listening', eventId);
  } catch (e) {
    await report('error', String(e));
  }
})();
</script></body></html>)HTML";

using Reports = shell::testing::PageReports;

// Serves two paths; for others the empty optional becomes the 404 that the page reports for
// /missing.txt. The policy must allow inline scripts because the page's whole script is inline.
AssetProvider test_assets() {
  return [](std::string_view path) -> std::optional<Asset> {
    if (path == "/index.html") {
      return Asset{kPage, "text/html", {{"Content-Security-Policy", "default-src 'self'; script-src 'unsafe-inline'"}}};
    }
    if (path == "/data.json") return Asset{R"({"a":1})", "application/json", {{"X-Test", "yes"}}};
    return std::nullopt;
  };
}

TEST(GtkShell, PageInvokesListensReceivesUnlistensAndIsRefused) {
  VirtualDisplay display;
  std::string why;
  if (!display.start(why)) TALOMA_SKIP_OR_FAIL(why);
  testing::make_glib_warnings_fatal();
  TempHome home;

  Reports reports;
  std::promise<AppHandle> handle_promise;
  // Building and running the application stay on this one thread, as GTK expects its calls from a
  // single thread. The lambda uses the test's locals by reference, so it has to be joined before
  // they go.
  std::thread loop([&] {
    Builder b;
    b.backend(gtk::make_backend());
    b.invoke_handler([&](const AppHandle&, Invoke& call) {
      if (call.command == "test_report") {
        reports.push(std::get<nlohmann::json>(call.body));
        call.resolver.resolve(nullptr);
        return true;
      }
      if (call.command != "ipc_invoke") return false;
      auto args = std::get<nlohmann::json>(call.body);
      // Answered off the main thread, as the application does.
      std::thread([args, r = call.resolver] {
        // ordered_json keeps the keys in the order written. The page sends the envelope back as a
        // string that is compared character by character, and plain nlohmann::json would sort
        // "data" before "ok".
        nlohmann::ordered_json env{{"ok", false},
                                   {"data", nullptr},
                                   {"error",
                                    {{"code", "UNKNOWN_IPC_CHANNEL"},
                                     {"message", "The requested IPC channel is not implemented"},
                                     {"details", {{"channel", args["request"]["channel"]}, {"payload", nullptr}}}}}};
        r.resolve_json_text(env.dump());
      }).detach();
      return true;
    });
    b.setup([&](const AppHandle& app) -> Status {
      auto w = app.get_window("main");
      if (!w) return shell_error("no main window");
      handle_promise.set_value(app);
      return w->show();
    });
    auto context = build_application_context(test_assets());
    // The test's own report command, granted like the page's.
    context.grants.push_back({"test_report", "main", ExecutionContext::Local});
    auto app = b.build(std::move(context));
    if (!app) {
      reports.push({{"step", "build-failed"}, {"value", app.error().message}});
      // An empty handle releases the get() below when the build fails, so the test ends at its
      // assertion instead of blocking.
      handle_promise.set_value(AppHandle());
      return;
    }
    app->run();
  });
  AppHandle app = handle_promise.get_future().get();
  // Declared after the locals the loop thread uses, so it is destroyed first and joins the thread
  // while they still exist. It also covers the early returns of failed assertions. With an empty
  // handle there is no loop to end, only a thread to join.
  struct Finish {
    AppHandle& app;
    std::thread& loop;
    ~Finish() {
      if (app) app.exit(0);
      testing::join_gtk_loop(loop);
    }
  } finish{app, loop};
  ASSERT_TRUE(app);

  // Takes the oldest report whatever its step, so the calls must follow the page's order.
  auto expect_step = [&](const std::string& step) {
    auto r = reports.next();
    EXPECT_EQ(r.value("step", "(timed out)"), step) << r.dump();
    return r.is_object() ? r["value"] : nlohmann::json();
  };

  auto env = expect_step("envelope");
  EXPECT_EQ(env,
            R"({"ok":false,"data":null,"error":{"code":"UNKNOWN_IPC_CHANNEL","message":"The requested IPC channel is not implemented","details":{"channel":"no:such","payload":null}}})");
  auto fetched = expect_step("fetch");
  EXPECT_EQ(fetched, (nlohmann::json{{"missing", 404}, {"type", "application/json"}, {"extra", "yes"},
                                     {"body", {{"a", 1}}}}));
  auto event_id = expect_step("listening");
  ASSERT_TRUE(event_id.is_number());

  ASSERT_TRUE(app.emit("test:onPing", {{"n", 1}}));
  auto ev = expect_step("event");
  // The id in the message must be the one that listen returned, which ties the delivery to this
  // listener.
  EXPECT_EQ(ev, (nlohmann::json{{"event", "test:onPing"}, {"id", event_id}, {"payload", {{"n", 1}}}}));
  EXPECT_EQ(expect_step("unlistened"), event_id);

  // Removed listeners hear nothing more; the marker after the emit proves the order.
  ASSERT_TRUE(app.emit("test:onPing", {{"n", 2}}));
  ASSERT_TRUE(app.get_window("main")->eval("window.__report('marker')"));

  std::vector<std::string> rejected;
  bool dragged = false, marker = false;
  // The callback goes on with its commands while the marker is evaluated, so their reports may
  // interleave and the loop runs until both the drag and the marker are in. An "event" report in
  // between would mean that the second emit reached the removed handler.
  while (!(dragged && marker)) {
    auto r = reports.next();
    ASSERT_TRUE(r.is_object()) << "timed out";
    const auto step = r.value("step", "");
    ASSERT_NE(step, "event") << "an unlistened handler was called: " << r.dump();
    ASSERT_NE(step, "accepted") << r.dump();
    if (step == "rejected") rejected.push_back(r["value"].get<std::string>());
    dragged = dragged || step == "drag";
    marker = marker || step == "marker";
  }
  // The three rejections keep the order of the page's loop, which awaits each one. Their text has
  // no "Error: " prefix, so the page is rejected with a plain string and not an Error object.
  EXPECT_EQ(rejected, (std::vector<std::string>{"Command plugin:window|hide not found",
                                                "Command plugin:autostart|enable not found",
                                                "Command no_such_command not found"}));
}

}  // namespace
}  // namespace taloma::shell
