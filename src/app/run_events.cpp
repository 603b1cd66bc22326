#include "app/run_events.hpp"

#include <mutex>
#include <utility>

#include "core/log.hpp"
#include "latency_probe/connect_report.hpp"
#include "latency_probe/probe.hpp"
#include "tray/teardown.hpp"
#include "window/main_window.hpp"

namespace taloma::app {
namespace {

std::mutex& services_mutex() {
  static std::mutex m;
  return m;
}

ExitServices& installed_services() {
  static ExitServices services = default_exit_services();
  return services;
}

std::optional<rt::TaskHandle> take_traffic_title_task_default(state::BridgeState& state) {
  auto locked = state.trafficTitleTask.lock();
  state.trafficTitleGeneration.fetch_add(1);
  state.trafficTitleRunning.store(false);
  return std::exchange(*locked.guard, std::nullopt);
}

}  // namespace

ExitServices default_exit_services() {
  ExitServices s;
  s.take_traffic_title_task = take_traffic_title_task_default;
  s.cancel_connect_latency_report = [](const shell::AppHandle& app) {
    if (auto state = app.try_state<state::BridgeState>()) latency_probe::cancel_connect_latency_report(*state);
  };
  s.force_stop_latency_probe = latency_probe::force_stop_latency_probe_for;
  s.stop_vpn = [](const shell::AppHandle&) -> core::Status { return {}; };
  s.shutdown_tray = tray::shutdown_tray;
  s.schedule_tray_refresh = [](const shell::AppHandle&) -> core::Status { return {}; };
  return s;
}

ExitServices exit_services() {
  std::lock_guard lock(services_mutex());
  return installed_services();
}

void set_exit_services(ExitServices services) {
  ExitServices d = default_exit_services();
  if (!services.take_traffic_title_task) services.take_traffic_title_task = d.take_traffic_title_task;
  if (!services.cancel_connect_latency_report) services.cancel_connect_latency_report = d.cancel_connect_latency_report;
  if (!services.force_stop_latency_probe) services.force_stop_latency_probe = d.force_stop_latency_probe;
  if (!services.stop_vpn) services.stop_vpn = d.stop_vpn;
  if (!services.shutdown_tray) services.shutdown_tray = d.shutdown_tray;
  if (!services.schedule_tray_refresh) services.schedule_tray_refresh = d.schedule_tray_refresh;
  std::lock_guard lock(services_mutex());
  installed_services() = std::move(services);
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
  const ExitServices services = exit_services();

  std::optional<rt::TaskHandle> traffic_title_task = services.take_traffic_title_task(*state);
  if (traffic_title_task) traffic_title_task->abort();

  cancel_pause_and_refresh_tray(app);
  services.cancel_connect_latency_report(app);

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
  const ExitServices services = exit_services();
  services.force_stop_latency_probe(app);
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
  (void)exit_services().schedule_tray_refresh(app);
}

}  // namespace taloma::app
