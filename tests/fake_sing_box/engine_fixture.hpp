/*
 * Runs the fake-sing-box program as a child process and gives tests a way to configure, watch and
 * stop it. A test takes base_config(), edits the JSON and passes it to start(), which writes the
 * file and launches the engine. The engine reports back through a JSON state file whose path
 * travels inside the configuration, and wait_ready() polls that file until it names the control
 * address that client() needs. One name ties together an engine's configuration, cache and state
 * files, so engines that run side by side need different names.
 */
#pragma once

// Runs fake-sing-box as a real process on configurations written to a temporary folder.

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/fake_sing_box.hpp"

namespace taloma::test {

inline constexpr const char* kSecret = "s3cr3t-bearer";

class EngineTest : public ::testing::Test {
 protected:
  using json = nlohmann::json;
  using Env = std::vector<std::pair<std::string, std::string>>;

  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "taloma-fsb-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why the pattern is a mutable string and
    // becomes dir_ afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The engines go before the folder, so no child is still using its files there when they are
    // removed.
    engines_.clear();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A small configuration of the kind the renderer writes: mixed inbound, selectors, typed DNS
  // servers, rule set, cache file and control interface, all on ephemeral loopback ports.
  json base_config(const std::string& name = "engine") const {
    json config = json::parse(R"({
      "log": {"level": "info", "timestamp": true},
      "dns": {
        "servers": [
          {"type": "udp", "tag": "dns_resolver", "server": "1.1.1.1"},
          {"type": "tls", "tag": "dns_secure", "server": "dns.example", "detour": "selectorMain",
           "domain_resolver": "dns_resolver", "tls": {}},
          {"type": "fakeip", "tag": "fakeip", "inet4_range": "198.18.0.0/15", "inet6_range": "fc00::/18"}
        ],
        "rules": [{"rule_set": "geosite-x", "server": "dns_secure"}],
        "final": "dns_resolver",
        "strategy": "prefer_ipv4"
      },
      "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 0}],
      "outbounds": [
        {"type": "direct", "tag": "direct"},
        {"type": "block", "tag": "block"},
        {"type": "selector", "tag": "selectorMain", "outbounds": ["direct", "block"], "default": "direct"},
        {"type": "selector", "tag": "selectorOther", "outbounds": ["selectorMain", "direct"], "default": "direct"}
      ],
      "route": {
        "rules": [
          {"action": "sniff"},
          {"rule_set": "geosite-x", "action": "resolve", "server": "dns_secure", "strategy": "prefer_ipv4"},
          {"rule_set": ["geosite-x"], "outbound": "selectorMain"}
        ],
        "rule_set": [{"type": "remote", "tag": "geosite-x", "format": "binary",
                      "url": "https://rules.example.invalid/x.srs", "download_detour": "direct"}],
        "final": "selectorOther",
        "auto_detect_interface": true
      },
      "experimental": {
        "cache_file": {"enabled": true},
        "clash_api": {"external_controller": "127.0.0.1:0"}
      }
    })");
    // The same constant is the default of bearer(), so a plain bearer() matches an unedited
    // configuration.
    config["experimental"]["clash_api"]["secret"] = kSecret;
    config["experimental"]["cache_file"]["path"] = (dir_ / (name + "-cache") / "cache.db").string();
    config["x-fake-sing-box"] = {{"state_file", state_path(name).string()}};
    return config;
  }

  // The path handed to the engine and the path read by state() both come from here, so the two
  // cannot drift apart.
  std::filesystem::path state_path(const std::string& name = "engine") const { return dir_ / (name + ".state.json"); }

  std::string write_config(const json& config, const std::string& name = "engine") const {
    const auto path = dir_ / (name + ".json");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a process is started on it.
    std::ofstream(path) << config.dump(2);
    return path.string();
  }

  Finished check(const json& config) { return run_to_end({fake_sing_box_path(), "check", "-c", write_config(config)}); }

  // Starts `run -c`; the process ends with the test.
  ChildProcess& start(const json& config, const std::string& name = "engine", const Env& env = {}) {
    // Each process sits behind its own pointer, so a reference returned earlier stays valid when
    // the vector grows for a second engine.
    engines_.push_back(
        std::make_unique<ChildProcess>(std::vector<std::string>{fake_sing_box_path(), "run", "-c", write_config(config, name)}, env));
    return *engines_.back();
  }

  json state(const std::string& name = "engine") const {
    std::ifstream in(state_path(name));
    // With exceptions off, a file that is absent or half written parses to a discarded value, so
    // pollers can simply test is_object() and try again.
    return json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
  }

  // Waits until the control interface listens; its "host:port".
  std::string wait_ready(ChildProcess& engine, const std::string& name = "engine") {
    std::string controller;
    // An engine that has exited also ends the wait, so a failed start is reported at once with its
    // stderr instead of after the full timeout.
    const bool ready = wait_until([&] {
      const json s = state(name);
      if (s.is_object() && s["ready_at_ms"].is_number()) controller = s["controller"].get<std::string>();
      return !controller.empty() || !engine.running();
    });
    EXPECT_TRUE(ready && !controller.empty()) << engine.err();
    return controller;
  }

  static httplib::Client client(const std::string& controller) {
    httplib::Client c("http://" + controller);
    c.set_connection_timeout(std::chrono::seconds(5));
    c.set_read_timeout(std::chrono::seconds(20));
    return c;
  }
  static httplib::Headers bearer(const std::string& secret = kSecret) {
    return {{"Authorization", "Bearer " + secret}};
  }

  // Ends the engine with `sig`; its exit code (128 + signal when a signal ended it).
  static int stop(ChildProcess& engine, int sig = SIGTERM) {
    engine.signal(sig);
    const auto status = engine.wait_for(std::chrono::seconds(20));
    // -1 means the engine was still running after 20 seconds; it cannot be mistaken for an exit
    // code.
    return status ? exit_code_of(*status) : -1;
  }

  std::filesystem::path dir_;
  std::vector<std::unique_ptr<ChildProcess>> engines_;
};

}  // namespace taloma::test
