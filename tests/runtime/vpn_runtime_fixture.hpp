#pragma once

// The VPN application fixture with what a start needs in its temporary HOME: a login cache with
// one node, the settings, fake-sing-box installed as the engine, the four region templates (with
// a mixed inbound on a free loopback port and the stand-in's knobs), and VPN services provided
// with the state whose privileged helper, pause and stop timings are counted or shortened.

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/vpn_wiring.hpp"
#include "control_api/selectors.hpp"
#include "core/encoding.hpp"
#include "latency_probe/connect_report.hpp"
#include "rt/task.hpp"
#include "runtime_config/runtime_config.hpp"
#include "runtime/vpn_services.hpp"
#include "selection/settings.hpp"
#include "singbox/download.hpp"
#include "store/store_tasks.hpp"
#include "support/fake_sing_box.hpp"
#include "support/installed_engine.hpp"
#include "tray/tray_text.hpp"
#include "vpn_app_fixture.hpp"
#include "vpn_process/guard.hpp"

namespace taloma::test {

class VpnRuntimeTest : public VpnAppTest {
 protected:
  void SetUp() override {
    links->on_cancel_pause_and_refresh_tray = [this](state::BridgeState&) { ++pause_cancels; };
    shorten_services();
    VpnAppTest::SetUp();
  }
  void TearDown() override {
    // Nothing the test started may outlive it: a selector synchronisation left waiting for an
    // engine would go on sleeping on the next test's clock and talking to its engine.
    for (const auto& task : selector_syncs()) {
      task.abort();
      task.wait();
    }
    if (state) {
      {
        auto guard = state::lock_vpn_process(*state);
        if (guard->has_value() && state::child_is_running(**guard)) {
          ::kill((*guard)->pid, SIGKILL);
          (void)state::child_is_running(**guard);
        }
        // Its exit watchers, which hold the state, find the slot empty and end without clearing
        // the guard files: those are named by whichever HOME is current when they look.
        guard->reset();
      }
      latency_probe::cancel_connect_latency_report(*state);
    }
    VpnAppTest::TearDown();
    EXPECT_TRUE(wait_until([&] { return !state || state.use_count() == 1; })) << "a task still holds the state";
  }

  // Tests change `services` and call install_services(): before start_app the state is built
  // anew with them; once the application holds the state only the process control changes.
  void install_services() {
    {
      std::lock_guard lock(process_mutex_);
      process_ = services.process;
    }
    if (!started()) build_state();
  }
  void provide_extra(state::Provisions& provisions) override {
    auto provided = std::make_shared<runtime::VpnServices>(services);
    provided->process.has_exited = [this](state::ChildProcess& child) {
      auto control = process_control();
      return control.has_exited ? control.has_exited(child) : vpn_process::system_process_control().has_exited(child);
    };
    provided->process.request_stop = [this](pid_t pid) {
      auto control = process_control();
      return control.request_stop ? control.request_stop(pid) : vpn_process::system_process_control().request_stop(pid);
    };
    provided->process.force_kill = [this](state::ChildProcess& child) {
      auto control = process_control();
      control.force_kill ? control.force_kill(child) : vpn_process::system_process_control().force_kill(child);
    };
    provisions.provide(std::move(provided));
  }

  // Shortened timings and counting seams.
  void shorten_services() {
    services.stop = {.grace_ms = 400, .kill_wait_ms = 200, .poll_ms = 20};
    services.ready_wait = {.attempts = 8, .pause_ms = 50, .request_timeout_ms = 500};
    services.privileged_stop_job = [this](state::BridgeState&) -> core::Status {
      ++privileged_stops;
      if (privileged_stop_result) helper_running = false;
      return privileged_stop_result;
    };
    services.privileged_start_job = [this](state::BridgeState&, const std::filesystem::path&,
                                           const std::filesystem::path&) -> core::Status {
      ++privileged_starts;
      return {};
    };
    services.privileged_status_job = [this] { return helper_running.load(); };
    services.query_runtime_status_task = [this]() -> core::Result<bool> {
      return helper_installed.load() && helper_running.load();
    };
    services.privileged_helper_installed = [this] { return helper_installed.load(); };
    services.tray_text = [](std::string_view language, std::string_view key) {
      return std::string(tray::tray_text(language, key));
    };
    // The real synchronisation, as a task this fixture holds.
    services.start_selector_sync = [this](const std::shared_ptr<state::BridgeState>& state,
                                          const http::Client& client) {
      auto task =
          rt::spawn([state, client] { control_api::post_start_selector_sync(state, client); }, "vpn-post-start");
      std::lock_guard lock(selector_syncs_mutex_);
      selector_syncs_.push_back(std::move(task));
    };
    process_ = services.process;
  }
  // The application's own wiring around `admin`, keeping the selector synchronisation this
  // fixture holds.
  void use_app_services(std::shared_ptr<platform::AdminShell> admin) {
    auto selector_sync = services.start_selector_sync;
    services = app::vpn_runtime_services(std::move(admin));
    services.start_selector_sync = std::move(selector_sync);
  }
  // A configuration that vouches for fake-sing-box as this platform's engine download.
  static runtime_config::RemoteAppConfig config_vouching_for_fake_engine() {
    std::ifstream in(fake_sing_box_path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    runtime_config::RemoteAppConfig config;
    config.singboxBinaries[*singbox::singbox_platform_key()] = {"https://dl.example.invalid/sing-box",
                                                                core::sha256_hex(core::as_bytes(bytes)), bytes.size()};
    return config;
  }
  std::vector<rt::TaskHandle> selector_syncs() {
    std::lock_guard lock(selector_syncs_mutex_);
    return selector_syncs_;
  }
  bool selector_syncs_finished() {
    for (const auto& task : selector_syncs()) {
      if (!task.is_finished()) return false;
    }
    return true;
  }

  // Everything a system-proxy start needs; `knobs` go to the stand-in through the templates.
  void prepare(nlohmann::json knobs = nlohmann::json::object(), bool tun_inbound = false,
               selection::ProxyMode mode = selection::ProxyMode::SystemProxy) {
    save_login(json::array({{{"sid", 7}, {"uuid", "cred"}, {"node", json::array({socks_node("hk1")})}}}));
    auto settings = selection::default_user_settings();
    settings.proxyMode = mode;
    settings.language = language;
    ASSERT_TRUE(selection::save_user_settings_job(state->storeCache, settings));

    ASSERT_TRUE(install_fake_engine());

    mixed_port = unused_port();
    std::filesystem::create_directories(work_dir());
    knobs["state_file"] = state_path("engine").string();
    json inbounds = json::array();
    if (tun_inbound) inbounds.push_back({{"type", "tun"}, {"tag", "tun-in"}, {"address", {"172.19.0.1/30"}}});
    if (mode == selection::ProxyMode::SystemProxy && !tun_inbound) inbounds.push_back(mixed_inbound(mixed_port));
    ASSERT_TRUE(write_region_templates(region_template(std::move(inbounds), std::move(knobs))));
  }

  std::filesystem::path engine_dir() const { return data_dir() / "sing-box"; }
  std::filesystem::path guard_path(std::string_view name) const { return data_dir() / name; }

  std::optional<pid_t> tracked_pid() {
    auto guard = state::lock_vpn_process(*state);
    if (!guard->has_value()) return std::nullopt;
    return (*guard)->pid;
  }

  // The states and details of the status events, as "state" or "state:detail".
  std::vector<std::string> status_trace() {
    std::vector<std::string> out;
    for (const auto& e : status_events()) {
      std::string s = e["state"].get<std::string>();
      // Appended piece by piece: g++ 12 at -O3 warns (-Wrestrict) about ":" + text here.
      if (e["detail"].is_string()) s.append(":").append(e["detail"].get_ref<const std::string&>());
      out.push_back(s);
    }
    return out;
  }

  runtime::VpnServices services = runtime::default_vpn_services();
  std::string_view language = "en-US";
  int mixed_port = 0;
  std::atomic<int> privileged_stops{0};
  std::atomic<int> privileged_starts{0};
  std::atomic<int> pause_cancels{0};
  std::atomic<bool> helper_running{false};
  std::atomic<bool> helper_installed{true};
  core::Status privileged_stop_result;

 private:
  vpn_process::ProcessControl process_control() {
    std::lock_guard lock(process_mutex_);
    return process_;
  }

  std::mutex selector_syncs_mutex_;
  std::vector<rt::TaskHandle> selector_syncs_;
  std::mutex process_mutex_;
  vpn_process::ProcessControl process_;
};

}  // namespace taloma::test
