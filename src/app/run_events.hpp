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

// What the orderly exit calls in other subsystems. The application hands its record in as managed
// state when it builds the shell; without one the defaults below are used. The tray refresh is
// not among them: the exit asks the shared state's links, as every other caller does.
struct ExitServices {
  // Raises trafficTitleGeneration, clears trafficTitleRunning and takes the task handle out.
  std::function<std::optional<rt::TaskHandle>(state::BridgeState&)> take_traffic_title_task;
  std::function<void(state::BridgeState&)> cancel_connect_latency_report;
  // Awaited: returns once the probe's engine process is stopped.
  std::function<void(state::BridgeState&)> force_stop_latency_probe;
  // Awaited; called with the VPN operation lock held, whether or not a VPN runs.
  std::function<core::Status(const shell::AppHandle&)> stop_vpn;
  // The tray teardown task body: waits for the traffic title task, removes the tray, sets
  // exit_allowed and asks the shell to exit with code 0.
  std::function<void(const shell::AppHandle&, std::optional<rt::TaskHandle>)> shutdown_tray;
};

// The defaults: the tray's take of the traffic title task (tray::take_traffic_title_task); the
// connect latency report is cancelled and the latency probe stopped (latency_probe); the VPN stop
// does nothing; shutdown_tray is the tray's teardown (tray::shutdown_tray).
ExitServices default_exit_services();
// What the application hands in: the defaults with the VPN runtime's stop (runtime::stop_vpn).
ExitServices application_exit_services();
// The record `app` manages, its empty members filled with the defaults; the defaults without one.
ExitServices exit_services(const shell::AppHandle& app);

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
