#pragma once

// fake-sing-box as a system-proxy engine: one mixed inbound on a free loopback port with
// set_system_proxy, so that under a GnomeKeyfile it points GNOME's proxy at itself (mode
// 'manual') once it listens, and only a clean SIGTERM/SIGINT end sets mode 'none' again.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/fake_sing_box.hpp"

namespace taloma::test {

class SystemProxyEngine {
 public:
  // Writes "<name>.json" and "<name>.state.json" in `dir`; `knobs` go to "x-fake-sing-box".
  SystemProxyEngine(const std::filesystem::path& dir, const std::string& name,
                    nlohmann::json knobs = nlohmann::json::object())
      : config_(dir / (name + ".json")), state_(dir / (name + ".state.json")) {
    std::filesystem::create_directories(dir);
    knobs["state_file"] = state_.string();
    nlohmann::json config = {
        {"log", {{"level", "info"}}},
        {"inbounds",
         {{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 0}, {"set_system_proxy", true}}}},
        {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}},
        {"x-fake-sing-box", knobs},
    };
    std::ofstream(config_) << config.dump(2);
  }

  // Starts it and waits until it has set the proxy.
  ::testing::AssertionResult start() {
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{fake_sing_box_path(), "run", "-c", config_.string()});
    const auto proxy_set = [&] {
      const auto s = state();
      return s.is_object() && s.value("system_proxy", nlohmann::json()) == "manual";
    };
    const bool ended = !wait_until([&] { return proxy_set() || !process_->running(); });
    if (ended || !proxy_set()) {
      return ::testing::AssertionFailure() << "the engine set no system proxy: " << process_->err();
    }
    return ::testing::AssertionSuccess();
  }

  ChildProcess& process() { return *process_; }
  pid_t pid() const { return process_->pid(); }
  const std::filesystem::path& config_path() const { return config_; }

  nlohmann::json state() const {
    std::ifstream in(state_);
    return nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
  }

 private:
  std::filesystem::path config_;
  std::filesystem::path state_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace taloma::test
