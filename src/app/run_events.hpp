#pragma once

// The run-event handler and the orderly exit: whether an exit request may end the process, and
// the sequence that stops the traffic title, the pause, the connect latency report, the latency
// probe and the VPN, and removes the tray before the process ends with code 0.

#include <functional>
#include <optional>

#include "core/app_error.hpp"
#include "rt/task.hpp"
#include "shell/app.hpp"
#include "shell/types.hpp"
#include "state/bridge_state.hpp"
#include "vpn_pause/pause.hpp"

namespace taloma::app {

// What the orderly exit calls in other subsystems. Each member stands in for its subsystem
// until that subsystem installs its own; the defaults are listed with set_exit_services.
struct ExitServices {
  // Raises trafficTitleGeneration, clears trafficTitleRunning and takes the task handle out.
  std::function<std::optional<rt::TaskHandle>(state::BridgeState&)> take_traffic_title_task;
  std::function<void(const shell::AppHandle&)> cancel_connect_latency_report;
  // Awaited: returns once the probe's engine process is stopped.
  std::function<void(const shell::AppHandle&)> force_stop_latency_probe;
  // Awaited; called with the VPN operation lock held, whether or not a VPN runs.
  std::function<core::Status(const shell::AppHandle&)> stop_vpn;
  // The tray teardown task body: waits for the traffic title task, removes the tray, sets
  // exit_allowed and asks the shell to exit with code 0.
  std::function<void(const shell::AppHandle&, std::optional<rt::TaskHandle>)> shutdown_tray;
  // Rebuilds the tray soon; does nothing while quitting.
  std::function<core::Status(const shell::AppHandle&)> schedule_tray_refresh;
};

// The defaults: take_traffic_title_task works on BridgeState's members; the connect latency
// report is cancelled (latency_probe::cancel_connect_latency_report); the latency probe is stopped
// (latency_probe::force_stop_latency_probe_for); the VPN stop and the tray refresh do nothing;
// shutdown_tray is the tray's teardown (tray::shutdown_tray).
ExitServices default_exit_services();
ExitServices exit_services();
// Members left empty keep their defaults.
void set_exit_services(ExitServices services);

// The shell's run-event handler (main thread).
void on_run_event(const shell::AppHandle& app, shell::RunEvent& event);

// Refuses the exit request or lets it through; may start the orderly exit.
void decide_exit_request(const shell::AppHandle& app, shell::RunEvent& event);

// Once per process; returns at once. A task stops the latency probe and the VPN, then runs the
// tray teardown, which ends the process.
void begin_graceful_exit(const shell::AppHandle& app);

// The latency probe, then the VPN under the VPN operation lock; a failed stop is only logged.
void stop_runtime_before_exit(const shell::AppHandle& app);

// Clears the pause and asks the tray to show it; callable from any thread.
void cancel_pause_and_refresh_tray(const shell::AppHandle& app);

// With the record's lock held: clears the pause times, raises the generation and aborts the
// resume timer. Owned by the pause.
using vpn_pause::reset_pause_state;

}  // namespace taloma::app
