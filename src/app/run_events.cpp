#include "app/run_events.hpp"

#include <utility>

#include "core/log.hpp"
#include "latency_probe/connect_report.hpp"
#include "latency_probe/probe.hpp"
#include "runtime/vpn_stop.hpp"
#include "tray/teardown.hpp"
#include "tray/traffic_title.hpp"
#include "window/main_window.hpp"

namespace taloma::app {

ExitServices default_exit_services() {
  ExitServices s;
  s.take_traffic_title_task = tray::take_traffic_title_task;
  s.cancel_connect_latency_report = latency_probe::cancel_connect_latency_report;
  s.force_stop_latency_probe = latency_probe::force_stop_latency_probe;
  s.stop_vpn = [](const shell::AppHandle&) -> core::Status { return {}; };
  s.shutdown_tray = tray::shutdown_tray;
  return s;
}

ExitServices application_exit_services() {
  ExitServices s = default_exit_services();
  s.stop_vpn = [](const shell::AppHandle& app) -> core::Status {
    auto stopped = runtime::stop_vpn(app.try_state<state::BridgeState>());
    if (!stopped) return std::unexpected(std::move(stopped.error()));
    return {};
  };
  return s;
}

ExitServices exit_services(const shell::AppHandle& app) {
  auto managed = app.try_state<ExitServices>();
  if (!managed) return default_exit_services();
  ExitServices s = *managed;
  ExitServices d = default_exit_services();
  if (!s.take_traffic_title_task) s.take_traffic_title_task = std::move(d.take_traffic_title_task);
  if (!s.cancel_connect_latency_report) s.cancel_connect_latency_report = std::move(d.cancel_connect_latency_report);
  if (!s.force_stop_latency_probe) s.force_stop_latency_probe = std::move(d.force_stop_latency_probe);
  if (!s.stop_vpn) s.stop_vpn = std::move(d.stop_vpn);
  if (!s.shutdown_tray) s.shutdown_tray = std::move(d.shutdown_tray);
  return s;
}

void on_run_event(const shell::AppHandle& app, shell::RunEvent& event) {
  switch (event.kind) {
    case shell::RunEvent::Kind::ExitRequested:
      decide_exit_request(app, event);
      break;
    case shell::RunEvent::Kind::Reopen:
      window::restore_main_window(app);
      break;
    case shell::RunEvent::Kind::Ready:
    case shell::RunEvent::Kind::Exit:
      break;
  }
}

void decide_exit_request(const shell::AppHandle& app, shell::RunEvent& event) {
  auto state = app.try_state<state::BridgeState>();
  if (!state) return;
  // Consumed by every exit request, whatever follows.
  const bool suppressed = state->suppress_next_exit.exchange(false);
  const bool quitting = state->quitting.load();
  if (suppressed && !quitting) {
    // The main window was just closed: stay in the status bar.
    event.prevent_exit();
    return;
  }
  if (!quitting) {
    event.prevent_exit();
    begin_graceful_exit(app);
    return;
  }
  if (!state->exit_allowed.load()) event.prevent_exit();
}

void begin_graceful_exit(const shell::AppHandle& app) {
  auto state = app.try_state<state::BridgeState>();
  if (!state) return;
  if (state->quitting.exchange(true)) return;
  const ExitServices services = exit_services(app);

  std::optional<rt::TaskHandle> traffic_title_task = services.take_traffic_title_task(*state);
  if (traffic_title_task) traffic_title_task->abort();

  cancel_pause_and_refresh_tray(app);
  services.cancel_connect_latency_report(*state);

  // The stop runs on a task so that the main loop keeps serving (a second exit request or a
  // signal meanwhile) while it waits within the stop's own time limits; the tray teardown
  // follows it and lets the process end.
  rt::spawn([app, shutdown = services.shutdown_tray, task = std::move(traffic_title_task)]() mutable {
    stop_runtime_before_exit(app);
    shutdown(app, std::move(task));
  }, "stop_runtime_before_exit");
}

void stop_runtime_before_exit(const shell::AppHandle& app) {
  auto state = app.try_state<state::BridgeState>();
  if (!state) return;
  const ExitServices services = exit_services(app);
  services.force_stop_latency_probe(*state);
  // A VPN operation in progress finishes first; its runtime is then stopped like any other.
  auto guard = state->vpnOperationLock.lock();
  if (auto stopped = services.stop_vpn(app); !stopped) {
    log::warn(log::module_target("runtime"), "[app] Failed to stop VPN runtime before exit: {}",
              core::debug_string(stopped.error()));
  }
}

void cancel_pause_and_refresh_tray(const shell::AppHandle& app) {
  auto state = app.try_state<state::BridgeState>();
  if (!state) return;
  {
    // A lock poisoned by an earlier failure is used all the same.
    auto locked = state->pauseState.lock();
    reset_pause_state(*locked.guard);
  }
  (void)state->links().schedule_tray_refresh();
}

}  // namespace taloma::app
