#pragma once

// What the VPN runtime calls in the layers above it and in modules that are not its own: the
// privileged helper's jobs, the latency probe and report, the tray texts, the watchdog and the
// selector synchronisation, and the control of a tracked child with the stop's timings. The
// application provides them when it builds the shared state; tests shorten the timings and play
// processes that will not die. The pause's end goes through the state's links, the desktop's
// system proxy is a provision of its own (platform::SystemProxy).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "control_api/client.hpp"
#include "core/app_error.hpp"
#include "http/client.hpp"
#include "state/bridge_state.hpp"
#include "vpn_process/process.hpp"

namespace taloma::runtime {

struct VpnServices {
  std::function<void(state::BridgeState&)> cancel_connect_latency_report;
  // Awaited: returns once the probe's engine process is stopped.
  std::function<void(state::BridgeState&)> force_stop_latency_probe;
  // The built-in text of the tray dictionary for a language and key.
  std::function<std::string(std::string_view language, std::string_view key)> tray_text;
  // Blocking jobs of the privileged helper (run on the blocking pool by the callers).
  std::function<core::Status(state::BridgeState&, const std::filesystem::path& engine,
                             const std::filesystem::path& config)>
      privileged_start_job;
  std::function<core::Status(state::BridgeState&)> privileged_stop_job;
  // The helper's status; every error counts as not running. Never prompts.
  std::function<bool()> privileged_status_job;
  // Not running when the helper was never installed; else its status, errors included.
  std::function<core::Result<bool>()> query_runtime_status_task;
  // Whether the helper is installed at all; looks at the file only, never prompts.
  std::function<bool()> privileged_helper_installed;
  // After every successful TUN start; returns at once. Work it leaves running holds the state.
  std::function<void(const std::shared_ptr<state::BridgeState>&, const http::Client&)> start_tun_watchdog;
  // After every successful start: the detached selector synchronisation; returns at once.
  std::function<void(const std::shared_ptr<state::BridgeState>&, const http::Client&)> start_selector_sync;
  vpn_process::ProcessControl process;
  vpn_process::StopTimings stop;
  std::uint64_t settle_after_spawn_ms = 300;  // before the first look at a new child
  std::uint64_t public_ip_wait_ms = 4000;     // an automatic start's wait for the capture
  control_api::ReadyWait ready_wait;
};

// The defaults: the connect latency report is cancelled; no latency probe to stop;
// "Disconnecting" for every text; no helper installed (status not running, start and stop fail
// as the helper's would); no watchdog; the selector synchronisation as a detached task; signals
// and waits of the real system; the timings of vpn_process::StopTimings.
VpnServices default_vpn_services();
// The services the application provided with the state, members left empty filled with their
// defaults; the defaults when it provided none.
VpnServices vpn_services(const state::BridgeState& state);

}  // namespace taloma::runtime
