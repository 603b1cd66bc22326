#pragma once

// A headless application with the real channel table, the launch-at-login plugin and the shared
// state, driven through the page's "ipc_invoke" command. Listens to "selection:onChange" in the
// main window and records the calls of the selection hooks.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/ipc_invoke.hpp"
#include "selection/selection.hpp"
#include "shell/harness.hpp"
#include "shell/plugins.hpp"
#include "state/bridge_state.hpp"
#include "store/documents.hpp"

namespace taloma::commands::testing {

using nlohmann::json;

class SelectionChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.emplace();
    state = std::make_shared<state::BridgeState>(http::Client{});
    selection::set_selection_hooks({
        [this](const shell::AppHandle&, std::string_view reason) {
          std::lock_guard lock(mutex_);
          sync_reasons_.emplace_back(reason);
        },
        [this](const shell::AppHandle&) -> core::Status {
          ++tray_refreshes;
          if (tray_fails) return core::app_error("TRAY_UPDATE_FAILED", "Failed to schedule tray update on the main thread");
          return {};
        },
    });
  }
  void TearDown() override {
    harness_.reset();
    selection::set_selection_hooks({});
  }

  void start(bool with_autostart = true) {
    harness_.emplace();
    shell::Builder builder;
    builder.manage(state).invoke_handler(commands::invoke_handler);
    if (with_autostart) builder.plugin(shell::launch_at_login_plugin());
    ASSERT_TRUE(harness_->start(std::move(builder)));
    for (const char* event : {"selection:onChange", "marker"}) {
      ASSERT_TRUE(harness_->backend->invoke("main", "plugin:event|listen", {{"event", event}, {"handler", 1}}));
    }
  }
  // Ends the application and starts a new one over a fresh shared state: nothing survives in memory.
  void restart() {
    harness_.reset();
    state = std::make_shared<state::BridgeState>(http::Client{});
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

  // The "selection:onChange" payloads delivered so far. A marker emitted now arrives after every
  // event emitted before it, so the list is complete up to this call.
  std::vector<json> change_events() {
    const int marker = ++markers_;
    EXPECT_TRUE(harness_->handle().emit("marker", marker));
    auto delivered = [&] {
      const auto window = harness_->backend->window_state("main");
      for (const auto& d : window->deliveries) {
        if (d.event == "marker" && d.payload_json == std::to_string(marker)) return true;
      }
      return false;
    };
    EXPECT_TRUE(shell::testing::eventually(delivered));
    std::vector<json> out;
    const auto window = harness_->backend->window_state("main");
    for (const auto& d : window->deliveries) {
      if (d.event == "selection:onChange") out.push_back(json::parse(d.payload_json));
    }
    return out;
  }

  std::vector<std::string> sync_reasons() {
    std::lock_guard lock(mutex_);
    return sync_reasons_;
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

  static json node(const char* id, const char* country = nullptr) {
    json n = {{"id", id}, {"type", "socks"}, {"address", "srv.example"}, {"client_port", 443}};
    if (country) n["country"] = country;
    return n;
  }

  std::shared_ptr<state::BridgeState> state;
  std::atomic<int> tray_refreshes{0};
  std::atomic<bool> tray_fails{false};

 private:
  std::optional<shell::testing::TempHome> home_;
  std::optional<shell::testing::Harness> harness_;
  std::mutex mutex_;
  std::vector<std::string> sync_reasons_;
  int markers_ = 0;
};

}  // namespace taloma::commands::testing
