#pragma once

// The application as `run` assembles it for the window and exit paths, on the headless shell:
// BridgeState, the window-event handler, the invoke handler and the run-event handler, with the
// event loop on a thread of its own.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/run_events.hpp"
#include "commands/ipc_invoke.hpp"
#include "shell/app.hpp"
#include "shell/context.hpp"
#include "shell/headless/headless.hpp"
#include "state/bridge_state.hpp"
#include "support/fake_app_links.hpp"
#include "window/main_window.hpp"

namespace taloma::wintest {

inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// Exit services and shared-state links that record each call in order, for a WindowApp built with
// them (declare the recorder first: it must outlive the application). The tray teardown still ends
// the application as the default one does.
class ExitRecorder {
 public:
  explicit ExitRecorder(core::Status stop_vpn_result = {}) : stop_vpn_result_(std::move(stop_vpn_result)) {
    links_->on_schedule_tray_refresh = [this]() -> core::Status {
      record("schedule_tray_refresh");
      return {};
    };
    app::ExitServices& s = services_;
    s.take_traffic_title_task = [this, take = app::default_exit_services().take_traffic_title_task](
                                    state::BridgeState& st) {
      record("take_traffic_title_task");
      return take(st);
    };
    s.cancel_connect_latency_report = [this](state::BridgeState&) { record("cancel_connect_latency_report"); };
    s.force_stop_latency_probe = [this](state::BridgeState&) {
      record("force_stop_latency_probe");
      if (on_probe_stop) on_probe_stop();
    };
    s.stop_vpn = [this](const shell::AppHandle& app) -> core::Status {
      auto st = app.try_state<state::BridgeState>();
      record(st && st->vpnOperationLock.is_locked() ? "stop_vpn (locked)" : "stop_vpn");
      if (on_stop_vpn) on_stop_vpn();
      return stop_vpn_result_;
    };
    s.shutdown_tray = [this, shutdown = app::default_exit_services().shutdown_tray](
                          const shell::AppHandle& app, std::optional<rt::TaskHandle> task) {
      record(task ? "shutdown_tray (with task)" : "shutdown_tray");
      shutdown(app, std::move(task));
    };
  }

  const app::ExitServices& services() const { return services_; }
  const std::shared_ptr<test::FakeAppLinks>& links() const { return links_; }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t count(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& c : calls_) n += c == name;
    return n;
  }

  std::function<void()> on_probe_stop;  // runs inside force_stop_latency_probe
  std::function<void()> on_stop_vpn;    // runs inside stop_vpn

 private:
  void record(std::string name) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(name));
  }
  core::Status stop_vpn_result_;
  app::ExitServices services_;
  std::shared_ptr<test::FakeAppLinks> links_ = std::make_shared<test::FakeAppLinks>();
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class WindowApp {
 public:
  // With the default exit services and an unlinked shared state.
  WindowApp() = default;
  // With the recorder's exit services and links.
  explicit WindowApp(const ExitRecorder& exits)
      : state(std::make_shared<state::BridgeState>(http::Client{}, exits.links())), exits_(exits.services()) {}

  std::shared_ptr<shell::headless::HeadlessBackend> backend = shell::headless::make_backend();
  std::shared_ptr<state::BridgeState> state = std::make_shared<state::BridgeState>(http::Client{});
  std::optional<shell::App> app;
  std::atomic<int> exit_code{-1};
  std::atomic<bool> ended{false};

  ~WindowApp() {
    if (loop_.joinable()) {
      // Let the test's own exit through the exit decision.
      state->quitting.store(true);
      state->exit_allowed.store(true);
      if (!ended.load()) app->handle().exit(0);
      loop_.join();
    }
  }

  // Set monitors, frame and failures on `backend` before this when the first window needs them.
  ::testing::AssertionResult start(shell::Context context = shell::build_application_context()) {
    shell::Builder builder;
    builder.backend(backend).manage<state::BridgeState>(state);
    if (exits_) builder.manage<app::ExitServices>(std::make_shared<app::ExitServices>(*exits_));
    builder.on_window_event(window::on_window_event);
    builder.invoke_handler(commands::invoke_handler);
    auto built = builder.build(std::move(context));
    if (!built) return ::testing::AssertionFailure() << built.error().message;
    app.emplace(std::move(*built));
    loop_ = std::thread([this] {
      exit_code = app->run(app::on_run_event);
      ended = true;
    });
    if (!backend->wait_until_running()) return ::testing::AssertionFailure() << "the loop did not start";
    return ::testing::AssertionSuccess();
  }

  shell::AppHandle handle() const { return app->handle(); }
  std::optional<shell::Window> main() const { return handle().get_window(window::MAIN_WINDOW_LABEL); }
  std::optional<shell::headless::WindowState> main_state() const {
    return backend->window_state(std::string(window::MAIN_WINDOW_LABEL));
  }

  // Waits until the main thread has run everything queued before this call.
  void settle() const { (void)handle().post_and_wait([] {}); }

  bool wait_for_end() {
    if (!eventually([&] { return ended.load(); }, std::chrono::seconds(30))) return false;
    loop_.join();
    return true;
  }

 private:
  std::optional<app::ExitServices> exits_;
  std::thread loop_;
};

}  // namespace taloma::wintest
