#pragma once

// What the VPN runtime calls in the layers above it and in modules that are not its own: the
// privileged helper's jobs, the latency probe and report, the pause, the tray texts, the desktop's
// system proxy, and the control of a tracked child with the stop's timings. The application
// installs them at start-up; tests shorten the timings and play processes that will not die.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "control_api/client.hpp"
#include "core/app_error.hpp"
#include "platform/system_proxy.hpp"
#include "shell/app.hpp"
#include "state/bridge_state.hpp"
#include "vpn_process/process.hpp"

namespace taloma::runtime {

struct VpnServices {
  std::function<void(const shell::AppHandle&)> cancel_connect_latency_report;
  // Awaited: returns once the probe's engine process is stopped.
  std::function<void(state::BridgeState&)> force_stop_latency_probe;
  // Ends a pause and its resume timer and refreshes the tray; never fails.
  std::function<void(const shell::AppHandle&)> cancel_pause_and_refresh_tray;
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
  // After every successful TUN start; returns at once.
  std::function<void(const shell::AppHandle&, const http::Client&)> start_tun_watchdog;
  // After every successful start: the detached selector synchronisation; returns at once.
  std::function<void(const shell::AppHandle&, const http::Client&)> start_selector_sync;
  // The desktop's system proxy, switched off after the stop had to kill a system-proxy engine;
  // null when the application has none.
  std::function<std::shared_ptr<platform::SystemProxy>(const shell::AppHandle&)> system_proxy;
  vpn_process::ProcessControl process;
  vpn_process::StopTimings stop;
  std::uint64_t settle_after_spawn_ms = 300;  // before the first look at a new child
  std::uint64_t public_ip_wait_ms = 4000;     // an automatic start's wait for the capture
  control_api::ReadyWait ready_wait;
};

// The defaults: the connect latency report is cancelled; no latency probe or pause to stop;
// "Disconnecting" for every text; no helper installed (status not running, start and stop fail
// as the helper's would); no watchdog; the selector synchronisation as a detached task; no system
// proxy facility; signals and waits of the real system; the timings of vpn_process::StopTimings.
VpnServices default_vpn_services();
// Process-wide; members left empty keep their defaults. A call already running keeps the
// services it started with.
void set_vpn_services(VpnServices services);
VpnServices vpn_services();

}  // namespace taloma::runtime
