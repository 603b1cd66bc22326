#pragma once

// A headless application over a fresh shared state in a temporary HOME, whose links record the
// page's events and count the tray's refreshes and traffic-title calls, and helpers to run
// fake-sing-box as the engine on a free loopback control port.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/ipc_invoke.hpp"
#include "core/log.hpp"
#include "selection/selection.hpp"
#include "shell/harness.hpp"
#include "singbox/control_api_secret.hpp"
#include "state/bridge_state.hpp"
#include "state/provisions.hpp"
#include "store/documents.hpp"
#include "support/child_process.hpp"
#include "support/fake_app_links.hpp"
#include "support/fake_sing_box.hpp"
#include "support/fake_system_proxy.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "vpn_status/status.hpp"

namespace taloma::test {

using nlohmann::json;

// The traffic title's calls as the state's links pass them on.
struct CountingTray {
  std::atomic<int> title_stops{0};
  std::atomic<int> title_updates{0};
};

class VpnAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.emplace();
    controller = "127.0.0.1:" + std::to_string(unused_port());
    env.set("SINGBOX_CLASH_API_URL", std::nullopt);
    env.set("SINGBOX_CLASH_API_EXTERNAL_CONTROLLER", controller);
    links->on_schedule_tray_refresh = [this]() -> core::Status {
      ++tray_refreshes;
      return {};
    };
    links->on_stop_traffic_title_task = [this](state::BridgeState&) { ++tray->title_stops; };
    links->on_schedule_traffic_title_update = [this] { ++tray->title_updates; };
    build_state();
  }

  // A fresh state with this suite's provisions; before start_app, once what they are made of changed.
  void build_state() {
    ASSERT_FALSE(harness_) << "the application already holds the state";
    state::Provisions provisions;
    provisions.provide(system_proxy_facility());
    provide_extra(provisions);
    auto created = state::BridgeState::create(links, std::move(provisions));
    ASSERT_TRUE(created);
    state = *created;
  }
  // More provisions for a suite's own services.
  virtual void provide_extra(state::Provisions&) {}
  std::shared_ptr<platform::SystemProxy> system_proxy_facility() const {
    return facility ? facility : std::shared_ptr<platform::SystemProxy>(system_proxy);
  }
  void TearDown() override {
    harness_.reset();
    engines_.clear();
  }

  void start_app() {
    harness_.emplace();
    shell::Builder builder;
    builder.manage(state).manage(system_proxy_facility()).invoke_handler(commands::invoke_handler);
    manage_extra(builder);
    ASSERT_TRUE(harness_->start(std::move(builder)));
    ASSERT_TRUE(harness_->backend->invoke("main", "plugin:event|listen", {{"event", "vpn:onStatus"}, {"handler", 1}}));
  }
  shell::AppHandle app() const { return harness_->handle(); }
  bool started() const { return harness_.has_value(); }
  // Ends the application as its exit does; tasks it started may go on running.
  void stop_app() { harness_.reset(); }
  // More managed state for a suite's own services.
  virtual void manage_extra(shell::Builder&) {}

  // The "vpn:onStatus" payloads sent so far.
  std::vector<json> status_events() { return links->payloads_of("vpn:onStatus"); }

  // The page's reply envelope of one channel call.
  json call(const std::string& channel, const json& payload) {
    auto out = harness_->backend->invoke("main", "ipc_invoke", {{"request", {{"channel", channel}, {"payload", payload}}}});
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error());
    return out ? json::parse(*out) : json();
  }

  std::filesystem::path data_dir() const {
    return home_->root() / "Library" / "Application Support" / "com.taloma.desktop";
  }
  std::filesystem::path work_dir() const { return home_->root() / "work"; }

  static json socks_node(const char* id) {
    return {{"id", id}, {"type", "socks"}, {"address", "127.0.0.1"}, {"client_port", 1}};
  }
  void save_login(const json& packages) {
    ASSERT_TRUE(store::save_login_job(state->storeCache, "user@example.com", "secret-pass",
                                      json{{"user", {{"email", "user@example.com"}}}, {"packages", packages}}));
  }

  // An engine configuration with the four selectors over the nodes hk1 and "jp 1", listening on
  // `controller` with this process's secret; `knobs` go to "x-fake-sing-box".
  json engine_config(const std::string& name, json knobs = json::object(), bool mixed = false) const {
    json config = json::parse(R"({
      "log": {"level": "info"},
      "inbounds": [],
      "outbounds": [
        {"type": "direct", "tag": "direct"},
        {"type": "block", "tag": "block"},
        {"type": "socks", "tag": "hk1", "server": "127.0.0.1", "server_port": 1},
        {"type": "socks", "tag": "jp 1", "server": "127.0.0.1", "server_port": 1},
        {"type": "urltest", "tag": "auto", "outbounds": ["hk1", "jp 1"]},
        {"type": "selector", "tag": "selectorMain", "outbounds": ["auto", "direct", "hk1", "jp 1"], "default": "direct"},
        {"type": "selector", "tag": "selectorOther", "outbounds": ["direct", "hk1", "jp 1"], "default": "direct"},
        {"type": "selector", "tag": "selectorAD", "outbounds": ["direct", "block"], "default": "direct"},
        {"type": "selector", "tag": "selectorPrivacy", "outbounds": ["direct", "block"], "default": "direct"}
      ],
      "route": {"final": "selectorMain"}
    })");
    if (mixed) config["inbounds"].push_back({{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 0}});
    config["experimental"] = {{"clash_api", {{"external_controller", controller}, {"secret", singbox::control_api_secret()}}}};
    knobs["state_file"] = state_path(name).string();
    config["x-fake-sing-box"] = std::move(knobs);
    return config;
  }
  std::filesystem::path write_config(const json& config, const std::string& name) const {
    std::filesystem::create_directories(work_dir());
    const auto path = work_dir() / (name + ".json");
    std::ofstream(path) << config.dump(2);
    return path;
  }
  std::filesystem::path state_path(const std::string& name) const { return work_dir() / (name + ".state.json"); }
  json engine_state(const std::string& name) const {
    std::ifstream in(state_path(name));
    return json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
  }
  // The engine's recorded requests with this method.
  std::vector<json> engine_requests(const std::string& name, const std::string& method) const {
    std::vector<json> out;
    const json s = engine_state(name);
    if (!s.is_object()) return out;
    for (const auto& r : s["requests"]) {
      if (r["method"] == method) out.push_back(r);
    }
    return out;
  }
  // Runs the engine as a test child (not tracked by the application) until its control port listens.
  ChildProcess& run_engine(const json& config, const std::string& name = "engine") {
    engines_.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{fake_sing_box_path(), "run", "-c", write_config(config, name).string()}));
    auto& engine = *engines_.back();
    EXPECT_TRUE(wait_until([&] {
      const json s = engine_state(name);
      return (s.is_object() && s["ready_at_ms"].is_number()) || !engine.running();
    })) << engine.err();
    return engine;
  }

  ScopedEnv env;
  std::string controller;
  std::shared_ptr<state::BridgeState> state;
  std::shared_ptr<CountingTray> tray = std::make_shared<CountingTray>();
  std::shared_ptr<FakeSystemProxy> system_proxy = std::make_shared<FakeSystemProxy>();
  // The application's system proxy when set before build_state; otherwise `system_proxy`.
  std::shared_ptr<platform::SystemProxy> facility;
  std::shared_ptr<FakeAppLinks> links = std::make_shared<FakeAppLinks>();
  std::atomic<int> tray_refreshes{0};

 private:
  std::optional<shell::testing::TempHome> home_;
  std::optional<shell::testing::Harness> harness_;
  std::vector<std::unique_ptr<ChildProcess>> engines_;
};

}  // namespace taloma::test
