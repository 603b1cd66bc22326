// The real application in WebKitGTK on a virtual display, assembled as `run` assembles it
// (app::build_app on the GTK backend, the real invoke handler and setup hook), on the loopback
// Environment with the browser tests' fakes. The test waits for the window the page reveals,
// signs in through the form, walks every view by script, and saves one picture per view from the
// X display. The page's own reports come through a command that only this test's backend
// wrapper knows; the wrapper also counts the page's calls, so a call left unanswered shows.
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/run.hpp"
#include "app/run_events.hpp"
#include "core/environment.hpp"
#include "e2e/loopback_environment.hpp"
#include "e2e/sample_account.hpp"
#include "shell/backend.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/page_reports.hpp"
#include "shell/xvfb.hpp"
#include "support/child_process.hpp"
#include "support/ci.hpp"
#include "support/loopback.hpp"
#include "support/relay_proxy.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "window/main_window.hpp"

namespace taloma {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Reports = shell::testing::PageReports;

constexpr const char* kReportCommand = "test_report";

// Installed after the shell's internals in every document: what the page reports about itself.
constexpr const char* kObserver = R"JS((() => {
  window.__cspViolations = [];
  window.__consoleErrors = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__cspViolations.push({ directive: e.effectiveDirective, blocked: e.blockedURI });
  });
  const error = console.error.bind(console);
  console.error = (...args) => {
    window.__consoleErrors.push(args.map((a) => (a instanceof Error ? a.message : String(a))).join(' '));
    error(...args);
  };
  window.addEventListener('error', (e) => window.__consoleErrors.push(`page error: ${e.message}`));
  window.addEventListener('unhandledrejection', (e) => window.__consoleErrors.push(`unhandled: ${e.reason}`));
})();)JS";

// Back through the top bar until home is on the screen, each view gone before the next back.
constexpr const char* kBackHome = R"JS(
  while (!document.querySelector('.home-screen')) {
    const back = await waitFor('a back button', () => document.querySelector('.app-topbar-back-button:not(:disabled)'));
    const screen = back.closest('.app-screen');
    back.click();
    await waitFor('the view to go', () => !screen.isConnected);
  }
)JS";

// Helpers of every step's script: waiting, clicking by accessible name, typing into React's
// inputs, and the settled state before a picture.
constexpr const char* kStepPrelude = R"JS(
  const I = window.__WEVRA_INTERNALS__;
  const report = (step, value) => I.invoke('test_report', { step, value: value === undefined ? null : value });
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const waitFor = async (what, probe, ms = 20000) => {
    const end = Date.now() + ms;
    for (;;) {
      const found = probe();
      if (found) return found;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await sleep(50);
    }
  };
  const byName = (name) => [...document.querySelectorAll('button, a, [role="button"], [role="switch"]')].find(
      (el) => el.getAttribute('aria-label') === name || el.textContent.trim() === name);
  const click = async (name) => (await waitFor(name, () => byName(name))).click();
  const type = (input, value) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const settled = async () => {
    await document.fonts.ready;
    await Promise.all([...document.images].map((img) => img.decode().catch(() => {})));
    const finite = document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity);
    await Promise.all(finite.map((a) => a.finished.catch(() => {})));
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    await sleep(250);
  };
  const problems = () => ({ violations: window.__cspViolations, errors: window.__consoleErrors });
)JS";

// The GTK backend with the test's command and observer added: page calls of kReportCommand are
// taken here, every other call goes on to the shell with its answer counted.
class ReportingBackend final : public shell::Backend {
 public:
  ReportingBackend(std::shared_ptr<shell::Backend> inner, Reports& reports) : inner_(std::move(inner)), reports_(reports) {}

  struct Counts {
    std::atomic<int> calls{0};
    std::atomic<int> answered{0};
    std::mutex m;
    std::vector<std::string> rejected;
  };
  Counts counts;

  shell::Status init(shell::BackendHost& host) override {
    host_ = std::make_unique<Host>(host, *this);
    return inner_->init(*host_);
  }
  int run() override { return inner_->run(); }
  void wake() override { inner_->wake(); }
  void quit(int code) override { inner_->quit(code); }
  shell::Result<std::unique_ptr<shell::WindowImpl>> create_window(const shell::WindowConfig& config,
                                                                  const std::vector<std::string>& scripts) override {
    std::vector<std::string> with_observer = scripts;
    with_observer.emplace_back(kObserver);
    return inner_->create_window(config, with_observer);
  }
  std::vector<shell::Monitor> monitors() override { return inner_->monitors(); }
  void set_menu(const shell::Menu& menu) override { inner_->set_menu(menu); }

 private:
  class Host final : public shell::BackendHost {
   public:
    Host(shell::BackendHost& inner, ReportingBackend& owner) : inner_(inner), owner_(owner) {}
    const shell::Context& context() const override { return inner_.context(); }
    void drain_main_queue(std::size_t max_jobs) override { inner_.drain_main_queue(max_jobs); }
    void on_loop_started() override { inner_.on_loop_started(); }
    void on_window_event(const std::string& label, const shell::WindowEvent& event) override {
      inner_.on_window_event(label, event);
    }
    void on_page_call(const std::string& label, bool trusted_origin, std::string command, shell::InvokeBody body,
                      shell::InvokeResolver resolver) override {
      if (trusted_origin && command == kReportCommand && std::holds_alternative<json>(body)) {
        owner_.reports_.push(std::get<json>(std::move(body)));
        resolver.resolve(nullptr);
        return;
      }
      Counts& counts = owner_.counts;
      counts.calls.fetch_add(1);
      shell::InvokeResolver counted([&counts, resolver, command](shell::InvokeOutcome outcome) {
        counts.answered.fetch_add(1);
        if (outcome) {
          resolver.resolve_json_text(std::move(*outcome));
        } else {
          {
            std::lock_guard lock(counts.m);
            counts.rejected.push_back(command + ": " + outcome.error());
          }
          resolver.reject(std::move(outcome.error()));
        }
      });
      inner_.on_page_call(label, trusted_origin, std::move(command), std::move(body), std::move(counted));
    }
    void on_page_load_started(const std::string& label) override { inner_.on_page_load_started(label); }
    void on_exit_requested_by_system() override { inner_.on_exit_requested_by_system(); }
    void on_reopen() override { inner_.on_reopen(); }
    void on_menu_event(const std::string& id) override { inner_.on_menu_event(id); }

   private:
    shell::BackendHost& inner_;
    ReportingBackend& owner_;
  };

  std::shared_ptr<shell::Backend> inner_;
  Reports& reports_;
  std::unique_ptr<Host> host_;
};

// A temporary HOME for the application, with the opener program that records the links it gets.
class RunHome {
 public:
  RunHome() : home_("taloma-webkitgtk") {
    opener_ = home_.root() / "opener";
    std::ofstream(opener_) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (home_.root() / "opener.log").string() << "'\n";
    fs::permissions(opener_, fs::perms::owner_all);
  }
  const fs::path& opener() const { return opener_; }

 private:
  test::TempHome home_;
  fs::path opener_;
};

// The fakes of the browser tests in their own process; scripted over their control routes.
class Fakes {
 public:
  std::string start() {
    process_.emplace(std::vector<std::string>{TALOMA_E2E_FAKES});
    const std::regex line(R"(TALOMA_FAKES_LISTENING (\S+) (\S+) (\S+))");
    std::smatch match;
    std::string out;
    const bool up = test::wait_until(
        [&] {
          out = process_->out();
          return std::regex_search(out, match, line);
        },
        std::chrono::seconds(30));
    if (!up) return "the fakes did not start: " + process_->err();
    control_ = match[1];
    ca_ = match[2];
    mirror_ = match[3];
    return {};
  }
  void stop() {
    if (!process_) return;
    httplib::Client(control_).Post("/exit", "", "application/json");
    if (!process_->wait_for(std::chrono::seconds(10))) process_->signal(SIGKILL);
    process_.reset();
  }
  ~Fakes() { stop(); }

  bool answer(const std::string& action, const json& body) {
    const json request = {{"action", action}, {"body", body}};
    auto res = httplib::Client(control_).Post("/account/answer", request.dump(), "application/json");
    return res && res->status == 200;
  }
  // From now on the mirror serves the stand-in engine and templates with these knobs.
  bool serve_engine(const json& knobs) {
    auto res = httplib::Client(control_).Post("/engine", json{{"knobs", knobs}}.dump(), "application/json");
    return res && res->status == 200;
  }
  const std::string& ca() const { return ca_; }
  const std::string& mirror() const { return mirror_; }

 private:
  std::optional<test::ChildProcess> process_;
  std::string control_;
  std::string ca_;
  std::string mirror_;
};

// `first_node_port`: where the first node's socks server listens.
json sign_in_answer(int first_node_port = 1) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto today = now / 86400 * 86400;
  json usage_day = json::array();
  for (int i = 0; i < 8; ++i) {
    usage_day.push_back({{"t", today - (7 - i) * 86400}, {"u", (i + 1) * 40 * 1024 * 1024}, {"d", (i % 3 + 1) * 300 * 1024 * 1024}});
  }
  json usage_log = json::array({
      {{"t", now - 900}, {"u", 6 * 1024 * 1024}, {"d", 90 * 1024 * 1024}, {"node", "Tokyo 01"}, {"count_rate", 1}},
      {{"t", now - 5400}, {"u", "1024"}, {"node", "Singapore 03"}, {"count_rate", "1.5"}},
  });
  // Socks nodes on a closed loopback port but the first: nothing dials the others.
  json nodes = e2e::six_socks_nodes([&](int i) { return i == 0 ? first_node_port : 1; });
  json package = e2e::sample_package("Standard", std::move(nodes), std::move(usage_day), std::move(usage_log));
  return {{"result", "success"},
          {"email", "ann@example.com"},
          {"name", "Ann Lee"},
          {"balance", 12.5},
          {"currency", "USD"},
          {"client_detail", {{"client", {{"id", 12}}}, {"stats", {{"numdueinvoices", 0}, {"numoverdueinvoices", 1}, {"numactivetickets", 2}}}}},
          {"affiliate", {{"id", 42}, {"balance", "3.20"}, {"visitors", 17}}},
          {"package", json::array({package})},
          {"purchasable_products", {{"products", json::array({{{"pid", 11}, {"translations", {{"english", {{"name", "Standard"}}}}}}})}}},
          {"server_timezone", "UTC"},
          {"response_at", now}};
}

json store_answer() {
  return {{"result", "success"},
          {"totalresults", 1},
          {"products", json::array({{{"pid", 11},
                                     {"name", "Standard"},
                                     {"description", "<p>200 GB a month in <b>six</b> locations</p>"},
                                     {"average_monthly_price", "9.5"},
                                     {"pricing", {{"USD", {{"monthly", "9.50"}}}}}}})}};
}

// One view of the walk: the buttons that lead to it from home, in order (none for home itself),
// and a selector that is on the screen once it is drawn.
struct View {
  std::string name;
  std::vector<std::string> open;
  std::string ready;
};

const std::vector<View>& views() {
  static const std::vector<View> all = {
      {"home", {}, ".home-screen .home-topbar"},
      // Only the global mode picks a node by hand.
      {"nodes", {"Switch to Global mode", "Choose a node"}, ".nodes-screen .node-row"},
      {"products", {"Choose a package"}, ".products-screen .product-card"},
      {"store", {"Choose a package", "Open the store"}, ".store-screen .store-card"},
      {"settings", {"Settings"}, ".settings-screen .settings-list"},
      {"checker", {"Connectivity test"}, ".checker-screen .checker-scroll"},
      {"traffic-records", {"Traffic records"}, ".traffic-records-screen .daily-traffic-chart"},
      {"user-center", {"User center"}, ".user-center-screen .user-center-avatar-image"},
  };
  return all;
}

fs::path screenshot_dir() {
  const char* dir = std::getenv("TALOMA_SCREENSHOT_DIR");
  return fs::path(dir && *dir ? dir : (fs::temp_directory_path() / "taloma-page-screenshots").string()) / "webkitgtk";
}

class WebKitGtkRun : public ::testing::Test {
 protected:
  test::ScopedEnv env;  // restored only once the application has ended
  shell::testing::VirtualDisplay display;
  std::optional<RunHome> home;
  Fakes fakes;
  Reports reports;
  std::shared_ptr<ReportingBackend> backend;
  shell::AppHandle app;
  std::thread loop;

  void TearDown() override {
    if (app) {
      app.exit(0);
      shell::testing::join_gtk_loop(loop, std::chrono::seconds(40));
      app = shell::AppHandle();
    } else if (loop.joinable()) {
      loop.join();
    }
    fakes.stop();
    home.reset();
  }

  // Runs `body` in the page with the step helpers, then reports `done` (or the error).
  ::testing::AssertionResult step(const std::string& name, const std::string& body,
                                  std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto window = app.get_window(window::MAIN_WINDOW_LABEL);
    if (!window) return ::testing::AssertionFailure() << name << ": the main window is gone";
    const std::string script = "(async () => {" + std::string(kStepPrelude) + " try {" + body +
                               " await report('" + name + "', { ok: true, problems: problems() });"
                               " } catch (e) { await report('" + name + "', { ok: false, error: String(e), problems: problems() }); } })()";
    if (auto st = window->eval(script); !st) return ::testing::AssertionFailure() << name << ": " << st.error().message;
    json value = reports.next(name, limit);
    if (!value.is_object()) return ::testing::AssertionFailure() << name << ": the page never answered";
    if (value["ok"] != true) return ::testing::AssertionFailure() << name << ": " << value.dump();
    const json clean = {{"violations", json::array()}, {"errors", json::array()}};
    if (value["problems"] != clean) return ::testing::AssertionFailure() << name << ": " << value["problems"].dump();
    return ::testing::AssertionSuccess();
  }

  // Saves the settings `patch` (a script object) and loads the page again, then waits in the new
  // page for `ready` (waitFor's label and test). A step that lands in the old page before it goes
  // is answered "not yet" and tried again.
  ::testing::AssertionResult reload_with(const std::string& name, const std::string& patch, const std::string& ready) {
    if (auto saved = step(name, "await window.app.settings.set(" + patch +
                                    "); window.__lookPending = true; setTimeout(() => location.reload(), 300);");
        !saved) {
      return saved;
    }
    for (int attempt = 0; attempt < 40; ++attempt) {
      if (step("reloaded " + name + " " + std::to_string(attempt),
               "if (window.__lookPending) throw new Error('still the old page'); await waitFor(" + ready +
                   "); await settled();",
               std::chrono::seconds(30))) {
        return ::testing::AssertionSuccess();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return ::testing::AssertionFailure() << name << ": the page never came back";
  }

  // Every call the page made so far has its answer, and none was refused.
  ::testing::AssertionResult calls_answered() {
    const bool settled = test::wait_until(
        [&] { return backend->counts.answered.load() == backend->counts.calls.load(); }, std::chrono::seconds(15));
    std::lock_guard lock(backend->counts.m);
    if (!settled) {
      return ::testing::AssertionFailure() << backend->counts.calls.load() - backend->counts.answered.load()
                                           << " page calls are unanswered";
    }
    if (!backend->counts.rejected.empty()) {
      return ::testing::AssertionFailure() << "refused page calls: " << json(backend->counts.rejected).dump();
    }
    return ::testing::AssertionSuccess();
  }

  // The window's area of the X display as a PNG.
  ::testing::AssertionResult save_picture(const std::string& name) {
    auto window = app.get_window(window::MAIN_WINDOW_LABEL);
    if (!window) return ::testing::AssertionFailure() << "the main window is gone";
    auto position = window->outer_position();
    auto size = window->outer_size();
    if (!position || !size) return ::testing::AssertionFailure() << "the window has no geometry";
    std::error_code ec;
    fs::create_directories(screenshot_dir(), ec);
    const fs::path file = screenshot_dir() / (name + ".png");
    auto saved = app.run_on_main([&]() -> std::string {
      GdkWindow* root = gdk_get_default_root_window();
      GdkPixbuf* pixels = gdk_pixbuf_get_from_window(root, position->x, position->y, static_cast<int>(size->width),
                                                     static_cast<int>(size->height));
      if (pixels == nullptr) return "the display gave no pixels";
      GError* error = nullptr;
      const bool ok = gdk_pixbuf_save(pixels, file.c_str(), "png", &error, nullptr);
      g_object_unref(pixels);
      if (ok) return {};
      std::string why = error ? error->message : "unknown";
      if (error) g_error_free(error);
      return why;
    });
    if (!saved) return ::testing::AssertionFailure() << saved.error().message;
    if (!saved->empty()) return ::testing::AssertionFailure() << name << ": " << *saved;
    return ::testing::AssertionSuccess();
  }
};

TEST_F(WebKitGtkRun, SignsInWalksEveryViewAndSavesOnePicturePerView) {
  std::string why;
  if (!display.start(why)) TALOMA_SKIP_OR_FAIL(why);
  home.emplace();
  // The connection below: GNOME's proxy settings in the temporary configuration folder, the
  // engine's control interface on a port of this run's own, and the first node's upstream here.
  env.set("GSETTINGS_BACKEND", "keyfile");
  env.set("SINGBOX_CLASH_API_URL", std::nullopt);
  env.set("SINGBOX_CLASH_API_EXTERNAL_CONTROLLER", "127.0.0.1:" + std::to_string(test::unused_port()));
  test::RelayProxy first_node(test::RelayProxy::Kind::Socks5);
  const fs::path engine_state = fs::path(std::getenv("HOME")) / "engine.state.json";
  ASSERT_EQ(fakes.start(), "");
  ASSERT_TRUE(fakes.serve_engine({{"state_file", engine_state.string()}}));
  ASSERT_TRUE(fakes.answer("login", sign_in_answer(first_node.port())));
  ASSERT_TRUE(fakes.answer("getproducts", store_answer()));
  core::set_environment(std::make_shared<const core::Environment>(
      e2e::loopback_environment(fakes.mirror(), fakes.ca(), home->opener().string())));

  backend = std::make_shared<ReportingBackend>(shell::gtk::make_backend(), reports);
  std::promise<shell::AppHandle> built;
  loop = std::thread([&] {
    shell::App application = app::build_app(backend);
    built.set_value(application.handle());
    application.run(app::on_run_event);
  });
  app = built.get_future().get();
  ASSERT_TRUE(app);

  // The window starts hidden; the page shows it once it has mounted.
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto window = app.get_window(window::MAIN_WINDOW_LABEL);
        auto visible = window ? window->is_visible() : shell::Result<bool>(false);
        return visible && *visible;
      },
      std::chrono::seconds(60)))
      << "the page never revealed its window";

  ASSERT_TRUE(step("login", R"JS(
    await waitFor('the sign-in view', () => document.querySelector('.login-screen #login-email'));
    await settled();
  )JS"));
  ASSERT_TRUE(save_picture("login"));

  ASSERT_TRUE(step("sign-in", R"JS(
    type(document.querySelector('#login-email'), 'ann@example.com');
    type(document.querySelector('#login-password'), 'secret-1');
    document.querySelector('.login-button').click();
    await waitFor('the workspace', () => document.documentElement.getAttribute('data-app-focus') === 'workspace');
  )JS"));

  for (const View& view : views()) {
    SCOPED_TRACE(view.name);
    const json ready = view.ready;
    std::string body;
    for (const std::string& button : view.open) body += "await click(" + json(button).dump() + ");";
    body += "await waitFor(" + ready.dump() + ", () => document.querySelector(" + ready.dump() + ")); await settled();";
    ASSERT_TRUE(step("open " + view.name, body));
    EXPECT_TRUE(calls_answered());
    EXPECT_TRUE(save_picture(view.name));
    if (!view.open.empty()) {
      ASSERT_TRUE(step("back from " + view.name, kBackHome));
    }
  }

  // Once, a connection through the page: the mode the walk chose is global on the first node, so
  // a page fetched through the engine's inbound arrives at that node's upstream.
  ASSERT_TRUE(step("connect", R"JS(
    await window.app.settings.set({ proxyMode: 'system-proxy' });
    (await waitFor('the ring', () => document.querySelector('.home-status-ring'))).click();
    await waitFor('the connection', () => document.querySelector('.home-status-ring--connected'), 90000);
  )JS", std::chrono::seconds(120)));
  EXPECT_TRUE(calls_answered());
  {
    std::ifstream in(engine_state);
    const json engine = json::parse(in, nullptr, false);
    ASSERT_TRUE(engine.is_object() && engine["mixed"].size() == 1) << engine.dump();
    EXPECT_EQ(engine["selectors"]["selectorOther"], "n01") << engine["selectors"].dump();
    const std::string listen = engine["mixed"][0]["listen"];
    test::LoopbackServer page(test::Scheme::Http);
    page.reply("GET", "/through-the-node", 200, "fetched through the node");
    httplib::Client via(page.base_url());
    via.set_proxy("127.0.0.1", std::stoi(listen.substr(listen.rfind(':') + 1)));
    via.set_read_timeout(std::chrono::seconds(20));
    auto fetched = via.Get("/through-the-node");
    ASSERT_TRUE(fetched) << httplib::to_string(fetched.error());
    EXPECT_EQ(fetched->body, "fetched through the node");
    EXPECT_EQ(first_node.counts()["127.0.0.1:" + std::to_string(page.port())].connections, 1);
  }
  ASSERT_TRUE(step("disconnect", R"JS(
    document.querySelector('.home-status-ring').click();
    await waitFor('the disconnection', () => document.querySelector('.home-status-ring--disconnected'), 60000);
  )JS", std::chrono::seconds(90)));
  EXPECT_TRUE(calls_answered());

  // Every view again in both themes and the three languages. The look is saved and the page
  // loaded again with it; the views are opened through home's controls by their places, which do
  // not depend on the language.
  const std::vector<std::pair<std::string, std::vector<std::string>>> by_place = {
      {"home", {}},
      {"nodes", {"button.home-node-card"}},
      {"products", {"button.home-product-card"}},
      {"store", {"button.home-product-card", ".products-store-button"}},
      {"settings", {".app-topbar-actions--right .home-topbar-action:nth-child(2)"}},
      {"checker", {".app-topbar-actions--right .home-topbar-action:nth-child(1)"}},
      {"traffic-records", {".app-topbar-actions--left .home-topbar-action:nth-child(2)"}},
      {"user-center", {".app-topbar-actions--left .home-topbar-action:nth-child(1)"}},
  };
  for (const std::string theme : {"dark", "light"}) {
    for (const std::string locale : {"en-US", "zh-CN", "ru-RU"}) {
      const std::string look = theme + "-" + locale;
      const std::string wanted = "({ theme: " + json(theme).dump() + ", language: " + json(locale).dump() + " })";
      const std::string in_look =
          "'home in the look', () => document.querySelector('.home-screen')"
          " && document.documentElement.lang === " +
          json(locale).dump() + " && document.documentElement.getAttribute('data-theme') === " + json(theme).dump();
      ASSERT_TRUE(reload_with("look " + look, wanted, in_look)) << look << ": the page never came back in its look";
      for (const auto& [name, places] : by_place) {
        SCOPED_TRACE(name + " " + look);
        std::string ready;
        for (const View& view : views()) {
          if (view.name == name) ready = view.ready;
        }
        std::string body;
        for (const std::string& place : places) {
          body += "(await waitFor(" + json(place).dump() + ", () => document.querySelector(" + json(place).dump() +
                  "))).click();";
        }
        body += "await waitFor(" + json(ready).dump() + ", () => document.querySelector(" + json(ready).dump() +
                ")); await settled();";
        ASSERT_TRUE(step("open " + name + " " + look, body));
        EXPECT_TRUE(save_picture(name + "-" + look));
        if (places.empty()) continue;
        ASSERT_TRUE(step("back from " + name + " " + look, kBackHome));
      }
    }
  }
  ASSERT_TRUE(reload_with("look as before", "({ theme: 'system', language: 'en-US' })",
                          "'home in English', () => document.querySelector('.home-screen')"
                          " && document.documentElement.lang === 'en-US'"));

  // Last, the sign-out through the user centre's dialog returns to the sign-in view.
  ASSERT_TRUE(step("sign-out", R"JS(
    await click('User center');
    await click('Log out');
    await waitFor('the dialog', () => document.querySelector('[role="dialog"]'));
    await settled();
  )JS"));
  EXPECT_TRUE(save_picture("user-center-logout-dialog"));
  ASSERT_TRUE(step("signed out", R"JS(
    [...document.querySelectorAll('[role="dialog"] button')].find((b) => b.textContent.trim() === 'Log Out').click();
    await waitFor('the sign-in view', () => document.querySelector('.login-screen'));
  )JS"));
  EXPECT_TRUE(calls_answered());
}

}  // namespace
}  // namespace taloma
