#pragma once

// A headless application with the real channel table and the shared state (with the XDG login
// item handed in), driven through the page's "ipc_invoke" command. Records "selection:onChange"
// through the state's links, counts the tray refreshes, and reads the selector synchronisations it
// caused from their warnings: the engine counts as running, its control interface refuses
// connections.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/ipc_invoke.hpp"
#include "core/log.hpp"
#include "platform/login_item.hpp"
#include "platform/user_folders.hpp"
#include "selection/selection.hpp"
#include "shell/harness.hpp"
#include "state/bridge_state.hpp"
#include "store/documents.hpp"
#include "support/fake_app_links.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"

namespace taloma::commands::testing {

using nlohmann::json;

class SelectionChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.emplace();
    env_.set("SINGBOX_CLASH_API_URL", std::nullopt);
    env_.set("SINGBOX_CLASH_API_EXTERNAL_CONTROLLER", "127.0.0.1:" + std::to_string(test::unused_port()));
    links->on_schedule_tray_refresh = [this]() -> core::Status {
      ++tray_refreshes;
      if (tray_fails) return core::app_error("TRAY_UPDATE_FAILED", "Failed to schedule tray update on the main thread");
      return {};
    };
    state = make_state();
  }
  void TearDown() override { harness_.reset(); }

  // Without autostart the state is built anew without a login item.
  void start(bool with_autostart = true) {
    if (!with_autostart) state = make_state(false);
    harness_.emplace();
    shell::Builder builder;
    builder.manage(state).invoke_handler(commands::invoke_handler);
    ASSERT_TRUE(harness_->start(std::move(builder)));
  }
  // Ends the application and starts a new one over a fresh shared state: nothing survives in memory.
  void restart() {
    harness_.reset();
    state = make_state();
    start();
  }

  // The reply envelope of one page call.
  json call(const std::string& channel, std::optional<json> payload = std::nullopt) {
    json request = {{"channel", channel}};
    if (payload) request["payload"] = *payload;
    auto out = harness_->backend->invoke("main", "ipc_invoke", {{"request", request}});
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error());
    return out ? json::parse(*out) : json();
  }
  json data_of(const std::string& channel, std::optional<json> payload = std::nullopt) {
    json reply = call(channel, std::move(payload));
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    return reply["data"];
  }

  // The "selection:onChange" payloads emitted so far.
  std::vector<json> change_events() { return links->payloads_of("selection:onChange"); }

  // The labels of the selector synchronisations so far, in order.
  std::vector<std::string> sync_reasons() const {
    static constexpr std::string_view kPrefixes[] = {"[sing-box] Failed to apply runtime selector switch after ",
                                                     "[sing-box] Skip selector switch after "};
    std::vector<std::string> out;
    for (const auto& record : logs_.records()) {
      for (const auto prefix : kPrefixes) {
        if (!record.text.starts_with(prefix)) continue;
        const auto rest = std::string_view(record.text).substr(prefix.size());
        out.emplace_back(rest.substr(0, rest.find(": ")));
      }
    }
    return out;
  }

  void save_login(const json& packages) {
    ASSERT_TRUE(store::save_login_job(state->storeCache, "user@example.com", "secret-pass",
                                      json{{"user", {{"email", "user@example.com"}}}, {"packages", packages}}));
  }
  std::optional<json> stored(std::string_view key) {
    auto v = store::store_get_json(state->storeCache, key);
    EXPECT_TRUE(v.has_value());
    return v ? *v : std::nullopt;
  }
  std::filesystem::path data_dir() const {
    return home_->root() / "Library" / "Application Support" / "com.taloma.desktop";
  }
  std::filesystem::path secure_store_path() const { return data_dir() / "secure-store.json"; }
  std::filesystem::path autostart_dir() const { return home_->root() / "config" / "autostart"; }
  std::filesystem::path autostart_entry() const { return autostart_dir() / "Taloma.desktop"; }
  std::string raw_store() const {
    std::ifstream in(secure_store_path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::shared_ptr<state::BridgeState> make_state(bool with_login_item = true) {
    state::Provisions provisions;
    if (with_login_item) {
      provisions.provide(platform::make_linux_login_item({}, platform::make_linux_user_folders()));
    }
    auto created = state::BridgeState::create(links, std::move(provisions));
    EXPECT_TRUE(created);
    (*created)->runtimeActive = true;
    return *created;
  }

  static json node(const char* id, const char* country = nullptr) {
    json n = {{"id", id}, {"type", "socks"}, {"address", "srv.example"}, {"client_port", 443}};
    if (country) n["country"] = country;
    return n;
  }

  std::shared_ptr<state::BridgeState> state;
  std::shared_ptr<test::FakeAppLinks> links = std::make_shared<test::FakeAppLinks>();
  std::atomic<int> tray_refreshes{0};
  std::atomic<bool> tray_fails{false};

 private:
  test::ScopedEnv env_;
  log::CaptureSink logs_;
  std::optional<shell::testing::TempHome> home_;
  std::optional<shell::testing::Harness> harness_;
};

}  // namespace taloma::commands::testing
