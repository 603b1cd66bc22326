// The built page in the real GTK/WebKitGTK shell on a virtual display, with the context the
// application runs: the embedded file table behind its policy header, and the page's grants.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/run_events.hpp"
#include "commands/ipc_invoke.hpp"
#include "core/environment.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/harness.hpp"
#include "shell/page_reports.hpp"
#include "shell/xvfb.hpp"
#include "state/bridge_state.hpp"
#include "support/ci.hpp"
#include "webui/shell_assets.hpp"
#include "window/main_window.hpp"

namespace taloma {
namespace {

// What the page tells the test, through a command only this test's invoke handler knows.
constexpr const char* kReportCommand = "test_report";

using Reports = shell::testing::PageReports;

// The sources of one directive of a serialized policy; none when it is absent.
std::optional<std::string> directive(const std::string& policy, std::string_view name) {
  std::size_t pos = 0;
  while (pos < policy.size()) {
    std::size_t end = policy.find(';', pos);
    if (end == std::string::npos) end = policy.size();
    std::string_view part(policy.data() + pos, end - pos);
    while (part.starts_with(' ')) part.remove_prefix(1);
    if (part.starts_with(name) && (part.size() == name.size() || part[name.size()] == ' ')) {
      part.remove_prefix(std::min(part.size(), name.size() + 1));
      return std::string(part);
    }
    pos = end + 1;
  }
  return std::nullopt;
}

// Runs in the page once it has loaded; says what the page looks like from inside.
constexpr const char* kProbe = R"JS((() => {
  const I = window.__WEVRA_INTERNALS__;
  if (!I || document.readyState !== 'complete') return;
  const style = document.querySelector('style');
  const brand = document.querySelector('.app-bootstrap-screen__brand');
  I.invoke('test_report', { step: 'probe', value: {
    href: location.href,
    app: typeof window.app,
    getStatus: typeof window.app?.vpn?.getStatus,
    styleNonce: style ? style.nonce : null,
    // A style element refused by the policy gets no style sheet.
    inlineRules: style && style.sheet ? style.sheet.cssRules.length : 0,
    theme: document.documentElement.getAttribute('data-theme'),
    background: getComputedStyle(document.body).backgroundColor,
    brand: brand ? brand.textContent : null,
  } });
})())JS";

// The application as the executable builds it, on a virtual display, for the whole suite.
struct Shell {
  shell::testing::VirtualDisplay display;
  std::optional<shell::testing::TempHome> home;
  Reports reports;
  std::shared_ptr<state::BridgeState> state;
  shell::AppHandle app;
  std::thread loop;

  std::mutex delivered_m;
  std::string delivered_policy;  // the Content-Security-Policy of the last HTML answer
  nlohmann::json probe;          // the page's last probe

  std::string policy() {
    std::lock_guard lock(delivered_m);
    return delivered_policy;
  }

  // Empty on success, else why the shell could not be had.
  std::string start() {
    std::string why;
    if (!display.start(why)) return why;
    home.emplace();
    // The page fetches the remote configuration at once; its mirrors refuse on loopback, so the
    // start-up screen ends on its failed form with the application's name.
    auto env = std::make_shared<core::Environment>(core::production_environment());
    env->mirror_urls = {"https://127.0.0.1:1/none", "https://127.0.0.1:1/none", "https://127.0.0.1:1/none"};
    core::set_environment(std::move(env));
    state = std::make_shared<state::BridgeState>(http::Client{});

    auto context = shell::build_application_context(webui::page_asset_provider());
    context.grants.push_back({kReportCommand, "main", shell::ExecutionContext::Local});
    // Only watches what the real provider answers.
    context.assets = [this, real = context.assets](std::string_view path) {
      auto asset = real(path);
      if (asset && asset->content_type.starts_with("text/html")) {
        for (const auto& [name, value] : asset->headers) {
          if (name != "Content-Security-Policy") continue;
          std::lock_guard lock(delivered_m);
          delivered_policy = value;
        }
      }
      return asset;
    };

    std::promise<shell::AppHandle> handle_promise;
    loop = std::thread([&, context = std::move(context)]() mutable {
      shell::Builder b;
      b.backend(shell::gtk::make_backend()).manage<state::BridgeState>(state);
      b.on_window_event(window::on_window_event);
      b.invoke_handler([this](const shell::AppHandle& a, shell::Invoke& call) {
        if (call.command == kReportCommand) {
          reports.push(std::get<nlohmann::json>(call.body));
          call.resolver.resolve(nullptr);
          return true;
        }
        return commands::invoke_handler(a, call);
      });
      b.setup([&](const shell::AppHandle& a) -> shell::Status {
        handle_promise.set_value(a);
        return {};
      });
      auto built = b.build(std::move(context));
      if (!built) {
        handle_promise.set_value(shell::AppHandle());
        return;
      }
      built->run(app::on_run_event);
    });
    app = handle_promise.get_future().get();
    if (!app) {
      loop.join();
      return "the GTK application could not be built";
    }
    return {};
  }

  std::optional<shell::Window> main() const { return app.get_window(window::MAIN_WINDOW_LABEL); }

  // Probes until the page has loaded, its bridge is installed and React has drawn the start-up screen.
  bool wait_for_page() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      auto w = main();
      if (w && w->eval(kProbe)) {
        auto value = reports.next("probe", std::chrono::milliseconds(500));
        if (value.is_object()) {
          probe = value;
          if (value["app"] == "object" && value["brand"].is_string()) return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  void stop() {
    if (!app) return;
    state->quitting.store(true);
    state->exit_allowed.store(true);
    app.exit(0);
    shell::testing::join_gtk_loop(loop);
    app = shell::AppHandle();
  }
};

class GtkPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shell_ = new Shell();
    skip_ = shell_->start();
    if (skip_.empty()) loaded_ = shell_->wait_for_page();
  }
  static void TearDownTestSuite() {
    shell_->stop();
    delete shell_;
    shell_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) TALOMA_SKIP_OR_FAIL(skip_);
    ASSERT_TRUE(loaded_) << "the page never came up with its bridge; last probe: " << shell_->probe.dump();
    shell_->reports.clear();
  }

  // Runs `body` in the main window's page with `report(step, value)` and `I` in scope.
  static ::testing::AssertionResult run_in_page(const std::string& body) {
    auto w = shell_->main();
    if (!w) return ::testing::AssertionFailure() << "the main window is gone";
    const std::string script =
        "(async () => { const I = window.__WEVRA_INTERNALS__;"
        " const report = (step, value) => I.invoke('test_report', { step, value: value === undefined ? null : value });"
        " try {" + body + "} catch (e) { await report('error', String(e)); } })()";
    if (auto st = w->eval(script); !st) return ::testing::AssertionFailure() << st.error().message;
    return ::testing::AssertionSuccess();
  }

  static Shell& shell() { return *shell_; }

 private:
  static inline Shell* shell_ = nullptr;
  static inline std::string skip_;
  static inline bool loaded_ = false;
};

// The page comes from the application's own origin, under the release policy, and its module
// script ran and installed window.app.
TEST_F(GtkPage, LoadsFromTheOwnOriginUnderThePolicyAndInstallsTheBridge) {
  const auto& probe = shell().probe;
  EXPECT_EQ(probe["href"], "wevra://localhost/index.html");
  EXPECT_EQ(probe["app"], "object");
  EXPECT_EQ(probe["getStatus"], "function");
  EXPECT_FALSE(probe["brand"].get<std::string>().empty()) << "React drew no frame";

  const std::string policy = shell().policy();
  ASSERT_FALSE(policy.empty()) << "the HTML answer carried no Content-Security-Policy";
  auto scripts = directive(policy, "script-src");
  ASSERT_TRUE(scripts) << policy;
  EXPECT_TRUE(scripts->starts_with("'self'")) << *scripts;
  EXPECT_EQ(scripts->find("'unsafe-inline'"), std::string::npos) << *scripts;
  EXPECT_EQ(scripts->find("'unsafe-eval'"), std::string::npos) << *scripts;

  // The inline style of index.html applies only through its nonce, which must be this
  // delivery's one: the placeholder was replaced and the header names the same value.
  ASSERT_TRUE(probe["styleNonce"].is_string());
  const std::string nonce = probe["styleNonce"];
  EXPECT_FALSE(nonce.empty());
  EXPECT_NE(nonce, "__WEVRA_STYLE_NONCE__");
  auto styles = directive(policy, "style-src");
  ASSERT_TRUE(styles) << policy;
  EXPECT_NE(styles->find("'nonce-" + nonce + "'"), std::string::npos) << *styles;
  EXPECT_EQ(probe["inlineRules"], 2) << "the nonced inline style was not applied";
  // The style sheet's root background of the theme the page chose from the system's scheme.
  EXPECT_EQ(probe["background"], probe["theme"] == "light" ? "rgb(232, 238, 243)" : "rgb(11, 15, 20)")
      << probe["theme"];
}

// Calls through window.app and through ipc_invoke reach the dispatcher and come back as
// envelopes; a subscription through the bridge gets an event; an ungranted plugin command is
// refused.
TEST_F(GtkPage, InvocationsReachTheDispatcherAndAnswerWithEnvelopes) {
  ASSERT_TRUE(run_in_page(R"JS(
    await report('isMaximized', await window.app.windowControls.isMaximized());
    await report('unknown', await I.invoke('ipc_invoke', { request: { channel: 'no:such' } }));
    try { await I.invoke('plugin:window|is_maximized', {}); await report('ungranted', 'accepted'); }
    catch (e) { await report('ungranted', String(e)); }
    window.__unsubscribe = window.app.vpn.onStatus((payload) => { report('event', payload); });
    await report('subscribed', true);
  )JS"));

  EXPECT_EQ(shell().reports.next("isMaximized"),
            (nlohmann::json{{"ok", true}, {"data", {{"isMaximized", false}}}, {"error", nullptr}}))
      << "error: " << shell().reports.next("error", std::chrono::seconds(0));

  auto unknown = shell().reports.next("unknown");
  ASSERT_TRUE(unknown.is_object()) << unknown.dump();
  EXPECT_EQ(unknown["ok"], false);
  EXPECT_TRUE(unknown.contains("data") && unknown["data"].is_null()) << unknown.dump();
  EXPECT_EQ(unknown["error"]["code"], "UNKNOWN_IPC_CHANNEL") << unknown.dump();
  EXPECT_EQ(unknown["error"]["details"]["channel"], "no:such") << unknown.dump();

  EXPECT_EQ(shell().reports.next("ungranted"), "Command plugin:window|is_maximized not found");

  // The listen was sent before the report and the shell takes the page's calls in order, so
  // the listener exists once "subscribed" has come.
  ASSERT_EQ(shell().reports.next("subscribed"), true);
  const nlohmann::json payload = {{"status", "stopped"}, {"from", "test"}};
  ASSERT_TRUE(shell().app.emit("vpn:onStatus", payload));
  EXPECT_EQ(shell().reports.next("event"), payload);
  ASSERT_TRUE(run_in_page("window.__unsubscribe();"));
}

// Any script of the page can post straight to the message handler. A message nested past the
// reader's bound is refused as malformed while the application runs on; one within it reaches
// the dispatcher whole; a lone surrogate (text cut inside an emoji) reaches its channel as
// U+FFFD instead of failing the call.
TEST_F(GtkPage, HostileMessagesToTheHandlerAreRefusedAndTheShellRunsOn) {
  ASSERT_TRUE(run_in_page(R"JS(
    const post = (text) => window.webkit.messageHandlers.wevra.postMessage(text).then(
        (reply) => JSON.parse(reply), (e) => ({ thrown: String(e && e.message !== undefined ? e.message : e) }));
    const call = (payload) =>
        '{"cmd":"ipc_invoke","args":{"request":{"channel":"no:such","payload":' + payload + '}}}';
    const arrays = (n) => '['.repeat(n) + ']'.repeat(n);
    const objects = (n) => '{"k":'.repeat(n - 1) + '{}' + '}'.repeat(n - 1);
    await report('arrays 10000', await post(call(arrays(10000))));
    await report('arrays 1000000', await post(call(arrays(1000000))));
    await report('objects 10000', await post(call(objects(10000))));
    await report('objects 1000000', await post(call(objects(1000000))));
    const within = await post(call(arrays(200)));
    await report('within', within.ok ? JSON.stringify(within.value.error.details.payload).length : within);
    await report('surrogate', await I.invoke('ipc_invoke',
        { request: { channel: 'auth:setLoginIdentity', payload: { email: 'cut\ud83d@example.com' } } }));
    // A NUL byte ends no message: the text after it is read too, and refuses the whole.
    await report('nul then more', await post(call('null') + '\u0000' + 'x'));
    await report('nul at the end', await post(call('null') + '\u0000'));
    // Every id marked is kept for ever, so one the size of a file is refused, not stored.
    const long_id = 'a'.repeat(9 << 20);
    for (const step of ['long id 1', 'long id 2']) {
      const reply = await I.invoke('ipc_invoke',
          { request: { channel: 'app:markClientAnnouncementShown', payload: { id: step + long_id } } });
      await report(step, reply.ok ? reply : reply.error.code);
    }
    const identity = await I.invoke('ipc_invoke', { request: { channel: 'auth:getLoginIdentity' } });
    await report('identity after', identity.ok ? identity.data : identity.error);
  )JS"));

  const nlohmann::json malformed = {{"ok", false}, {"error", "malformed IPC message"}};
  for (const char* step : {"arrays 10000", "arrays 1000000", "objects 10000", "objects 1000000"}) {
    EXPECT_EQ(shell().reports.next(step), malformed)
        << step << "; error: " << shell().reports.next("error", std::chrono::seconds(0));
  }
  EXPECT_EQ(shell().reports.next("within"), 400);
  EXPECT_EQ(shell().reports.next("surrogate"),
            (nlohmann::json{{"ok", true}, {"data", {{"email", "cut\xEF\xBF\xBD@example.com"}}}, {"error", nullptr}}));
  EXPECT_EQ(shell().reports.next("nul then more"), malformed);
  EXPECT_EQ(shell().reports.next("nul at the end"), malformed);
  EXPECT_EQ(shell().reports.next("long id 1"), "VALIDATION_ERROR");
  EXPECT_EQ(shell().reports.next("long id 2"), "VALIDATION_ERROR");
  EXPECT_EQ(shell().reports.next("identity after"), (nlohmann::json{{"email", "cut\xEF\xBF\xBD@example.com"}}));
}

// An inline script without the nonce or a hash is blocked by the delivered policy and
// reported as a violation of script-src.
TEST_F(GtkPage, InlineScriptWithoutNonceOrHashIsBlocked) {
  // The test's own evaluation is not under the policy; the script element it adds is.
  ASSERT_TRUE(run_in_page(R"JS(
    window.__inlineRan = false;
    document.addEventListener('securitypolicyviolation', (e) => {
      report('violation', { directive: e.effectiveDirective, blocked: e.blockedURI,
                            disposition: e.disposition, policy: e.originalPolicy });
    }, { once: true });
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true;';
    document.body.appendChild(s);
    await report('inline', window.__inlineRan);
  )JS"));

  EXPECT_EQ(shell().reports.next("inline"), false) << "the inline script ran";
  auto violation = shell().reports.next("violation");
  ASSERT_TRUE(violation.is_object()) << "no securitypolicyviolation was reported";
  EXPECT_TRUE(violation["directive"].get<std::string>().starts_with("script-src")) << violation.dump();
  EXPECT_EQ(violation["blocked"], "inline") << violation.dump();
  EXPECT_EQ(violation["disposition"], "enforce") << violation.dump();
  EXPECT_EQ(violation["policy"], shell().policy()) << "the enforced policy is not the delivered header";
  ASSERT_TRUE(run_in_page("await report('later', window.__inlineRan);"));
  EXPECT_EQ(shell().reports.next("later"), false);
}

}  // namespace
}  // namespace taloma
