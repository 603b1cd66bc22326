#pragma once

// A headless application in a temporary HOME whose installed engine is a wrapper script around
// fake-sing-box with a knob file of the test's making, since the probe's configuration is the
// product's own. Every probe process appends its start, its control requests and its stop to one
// request log. The probe listens on a free port; a manual virtual clock is advanced by `pumped`.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "latency_probe/probe.hpp"
#include "latency_probe/settings.hpp"
#include "rt/clock.hpp"
#include "runtime/vpn_app_fixture.hpp"
#include "runtime_config/config_fixture.hpp"
#include "runtime_config/runtime_config.hpp"
#include "selection/selection.hpp"

namespace taloma::test {

class ProbeAppTest : public VpnAppTest {
 protected:
  void SetUp() override {
    VpnAppTest::SetUp();
    start_app();
    install_engine();
    set_knobs(json::object());
  }
  void TearDown() override {
    auto stop = std::async(std::launch::async, [this] { latency_probe::force_stop_latency_probe(*state); });
    while (stop.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      if (virtual_clock && virtual_clock->waiters() > 0) virtual_clock->advance(10);
    }
    // Idle stops still asleep wake, find nothing of theirs and end.
    if (virtual_clock) virtual_clock->advance(3'600'000);
    clock_.reset();
    VpnAppTest::TearDown();
  }

  // The probe on a free port with shortened waits, unless a suite keeps the default controller.
  void provide_extra(state::Provisions& provisions) override {
    VpnAppTest::provide_extra(provisions);
    probe_controller = on_default_controller ? latency_probe::LatencySettings{}.controller
                                             : "127.0.0.1:" + std::to_string(unused_port());
    settings.controller = probe_controller;
    settings.ready.pause_ms = 100;
    settings.stop.grace_ms = 1000;
    settings.stop.poll_ms = 20;
    provisions.provide(std::make_shared<latency_probe::LatencySettings>(settings));
  }

  // From here on every sleep of the back end waits for `pumped` or `advance`.
  void use_virtual_clock() {
    virtual_clock = std::make_shared<rt::VirtualClock>();
    clock_.emplace(virtual_clock);
  }
  // Runs `fn` on its own thread; while it runs and no probe is recorded (a start or a stop is
  // under way), moves time on in 10 ms steps whenever more than `parked` waits sleep (those are
  // the idle stops the test keeps for itself). Once a probe is recorded time stands still, so an
  // idle stop scheduled at the end of `fn` starts its wait from the time the test ended.
  template <class F>
  auto pumped(F fn, std::size_t parked = 0) {
    auto done = std::async(std::launch::async, std::move(fn));
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      if (virtual_clock && virtual_clock->waiters() > parked && recorded_pid() == -1) virtual_clock->advance(10);
    }
    return done.get();
  }
  bool pump_until(const std::function<bool()>& done, std::size_t parked = 0) {
    return wait_until([&] {
      if (virtual_clock && virtual_clock->waiters() > parked) virtual_clock->advance(10);
      return done();
    });
  }
  bool wait_for_waiters_exactly(std::size_t n) {
    return wait_until([&] { return virtual_clock->waiters() == n; });
  }

  std::filesystem::path knob_path() const { return work_dir() / "probe-knobs.json"; }
  std::filesystem::path request_log_path() const { return work_dir() / "probe-requests.jsonl"; }
  // Read by every probe at its start.
  void set_knobs(json knobs) {
    std::filesystem::create_directories(work_dir());
    knobs["request_log"] = request_log_path().string();
    std::ofstream(knob_path()) << knobs.dump();
  }
  void install_engine() {
    const auto bin = data_dir() / "sing-box" / "binaries" / "linux-x64" / "sing-box";
    std::filesystem::create_directories(bin.parent_path());
    std::ofstream(bin) << "#!/bin/sh\nexec '" << fake_sing_box_path() << "' --knobs '" << knob_path().string()
                       << "' \"$@\"\n";
    std::filesystem::permissions(bin, std::filesystem::perms(0755));
  }
  void install_remote_config() {
    ASSERT_TRUE(runtime_config::store_runtime_app_config(
        *state, *runtime_config::parse_remote_app_config(rc_test::sample_document())));
  }
  void select_product(std::optional<std::int64_t> sid) {
    selection::UserSelection s;
    s.productSid = sid;
    ASSERT_TRUE(selection::save_user_selection(state->storeCache, s));
  }
  static json package(std::int64_t sid, std::vector<std::string> ids) {
    json nodes = json::array();
    for (const auto& id : ids) nodes.push_back(socks_node(id.c_str()));
    return {{"sid", sid}, {"name", "p" + std::to_string(sid)}, {"uuid", "user-credential"}, {"node", nodes}};
  }

  std::vector<json> log_events(const std::string& event = "") const {
    std::vector<json> out;
    std::ifstream in(request_log_path());
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line, nullptr, false);
      if (j.is_object() && (event.empty() || j["event"] == event)) out.push_back(j);
    }
    return out;
  }
  std::vector<pid_t> started_pids() const {
    std::vector<pid_t> out;
    for (const auto& e : log_events("start")) out.push_back(e["pid"].get<pid_t>());
    return out;
  }
  // The pid recorded in the slot, or -1.
  pid_t recorded_pid() {
    auto slot = state::lock_latency_probe(*state);
    return *slot ? (*slot)->child.pid : -1;
  }
  std::optional<std::int64_t> recorded_key() {
    auto slot = state::lock_latency_probe(*state);
    return *slot ? (*slot)->key : std::nullopt;
  }
  // Neither running nor a zombie: the pid is gone from the process table.
  static bool gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }
  // Ended with all its threads, waiting to be reaped.
  static bool zombie(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    bool dead = false, alone = false;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("State:")) dead = line.find('Z') != std::string::npos;
      if (line.starts_with("Threads:")) alone = std::stoi(line.substr(8)) == 1;
    }
    return dead && alone;
  }

  json test_latency(const json& ids) { return call("nodeLatency:test", {{"nodeIds", ids}}); }

  std::string probe_controller;
  latency_probe::LatencySettings settings;  // as handed to the state
  bool on_default_controller = false;       // set by a suite's constructor
  std::shared_ptr<rt::VirtualClock> virtual_clock;

 private:
  std::optional<rt::ScopedClock> clock_;
};

}  // namespace taloma::test
