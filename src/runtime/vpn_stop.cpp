/*
 * Takes down whichever engine is running, a tracked child process or one behind the privileged
 * helper, and brings flags, guards and status back in line. A user's stop first clears up a
 * leftover privileged engine, then picks the branch from the runtime record, the tracked child or
 * the earlier value of runtimeActive, in that order. Both branches drop the record and guard after
 * the stop is confirmed, so a failed stop leaves them for another attempt. A result of true means
 * gone, false means a child that may still run, and an error means the stop itself failed.
 */
#include "runtime/vpn_stop.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/log.hpp"
#include "crypto/app_data.hpp"
#include "os_proxy/os_proxy.hpp"
#include "platform/system_proxy.hpp"
#include "rt/store_task.hpp"
#include "rt/task.hpp"
#include "runtime/vpn_services.hpp"
#include "selection/selection.hpp"
#include "selection/settings.hpp"
#include "singbox/config_cleanup.hpp"
#include "store/store_tasks.hpp"
#include "vpn_process/active_runtime.hpp"
#include "vpn_process/guard.hpp"
#include "vpn_process/process.hpp"
#include "vpn_status/status.hpp"

namespace taloma::runtime {
namespace {

using vpn_status::emit_vpn_status;
using vpn_status::reset_traffic_baseline;

const std::string kVpnTarget = log::module_target("vpn_process");

// The lock lasts for this one expression, so the answer is a snapshot; the caller's operation lock
// is what keeps other starts and stops away.
bool child_tracked(state::BridgeState& state) { return state::lock_vpn_process(state)->has_value(); }

// Never prompts: the helper's file, then (only without it) sudo's non-interactive status.
bool nothing_privileged_runs(const VpnServices& services) {
  if (services.privileged_helper_installed()) return false;
  auto status = services.privileged_status_job;
  auto running = rt::run_store_task<bool>([status]() -> core::Result<bool> { return status(); });
  // A failed status query counts as "something may run": the result is true for a successful
  // answer of false, so in doubt the stop job still runs.
  return running && !*running;
}

}  // namespace

bool stop_tracked_process(const std::shared_ptr<state::BridgeState>& shared) {
  auto& state = *shared;
  std::optional<state::TrackedProcess> child;
  {
    auto guard = state::lock_vpn_process(state);
    child = std::move(*guard);
    // A moved-from optional still holds a value, so without the reset the slot would go on looking
    // occupied. The child is terminated after the lock is released, which keeps the wait from
    // blocking others that need the slot.
    guard->reset();
  }
  if (!child) return true;
  const auto services = vpn_services(state);
  const auto ended = vpn_process::terminate_tracked_process(*child, kStopTrigger, services.stop, services.process);
  if (ended != vpn_process::Termination::Unconfirmed) {
    // A SIGKILL gave the engine no chance to point the desktop's proxy back. Done before the guard
    // goes, so that a crash in between still leaves it to the start-up recovery.
    const auto record = vpn_process::active_runtime_snapshot(state);
    // A child without a record is taken for a system-proxy engine, as in stop_active_runtime, so
    // the proxy is reset for it too.
    if (ended == vpn_process::Termination::Killed &&
        (!record || record->kind == vpn_process::RuntimeKind::LocalSystemProxy)) {
      os_proxy::reset_system_proxy_after_engine_loss(state.provided<platform::SystemProxy>().get(),
                                                     "was killed by the stop");
    }
    state.runtimeActive.exchange(false);
    reset_traffic_baseline(state);
    return true;
  }
  // Copied first, since the child is moved back into the slot before the watcher needs its pid.
  // runtimeActive and the traffic baseline stay untouched on this path because the engine may
  // still be working.
  const pid_t pid = child->pid;
  log::warn(kVpnTarget,
            "[vpn] Could not confirm sing-box pid={} exited after a stop request; resuming background monitoring "
            "instead of reporting disconnected",
            pid);
  {
    auto guard = state::lock_vpn_process(state);
    *guard = std::move(child);  // one put there meanwhile is released by the assignment
  }
  vpn_process::spawn_process_exit_watcher(shared, pid);
  return false;
}

core::Status privileged_runtime_stop(const std::shared_ptr<state::BridgeState>& handle) {
  auto& state = *handle;
  const auto services = vpn_services(state);
  if (nothing_privileged_runs(services)) {
    log::info(kVpnTarget, "[vpn] No privileged helper is installed and no engine of ours runs; nothing to stop");
  } else {
    auto job = services.privileged_stop_job;
    auto stopped = rt::run_store_task<void>([job, handle]() -> core::Status { return job(*handle); });
    // Leaves before any flag changes, so runtimeActive keeps describing an engine that may still
    // be up.
    if (!stopped) return stopped;
  }
  state.runtimeActive.exchange(false);
  reset_traffic_baseline(state);
  state.vpnStopping.exchange(false);
  return {};
}

core::Result<bool> stop_platform_runtime(const std::shared_ptr<state::BridgeState>& state) {
  if (auto st = privileged_runtime_stop(state); !st) return std::unexpected(std::move(st.error()));
  return true;
}

core::Result<bool> stop_tun_runtime(const std::shared_ptr<state::BridgeState>& state) {
  auto stopped = stop_platform_runtime(state);
  if (!stopped || !*stopped) return stopped;
  vpn_process::clear_active_runtime(*state);
  // The engine is already gone, so a failure here is a warning. A file left behind costs one more
  // privileged stop in a later recover_stale_tun_guard.
  if (auto cleared = vpn_process::clear_tun_runtime_guard(); !cleared) {
    log::warn(kVpnTarget, "[vpn] Failed to clear TUN runtime guard: {}", core::debug_string(cleared.error()));
  }
  return true;
}

core::Result<bool> stop_system_proxy_runtime(const std::shared_ptr<state::BridgeState>& state) {
  // An unconfirmed child keeps its guard and record, so the next stop takes this branch again.
  if (!stop_tracked_process(state)) return false;
  if (auto cleared = vpn_process::clear_system_proxy_guard(); !cleared) {
    log::warn(kVpnTarget, "[vpn] Failed to clear system proxy guard: {}", core::debug_string(cleared.error()));
  }
  vpn_process::clear_active_runtime(*state);
  return true;
}

core::Result<bool> stop_active_runtime(const std::shared_ptr<state::BridgeState>& shared, bool runtime_active) {
  auto& state = *shared;
  // The record goes first because it names the kind of runtime. With no record, no child and a
  // false flag there is nothing to do, and the answer is true.
  if (auto record = vpn_process::active_runtime_snapshot(state)) {
    return record->kind == vpn_process::RuntimeKind::PrivilegedTun ? stop_tun_runtime(shared)
                                                                   : stop_system_proxy_runtime(shared);
  }
  if (child_tracked(state)) return stop_system_proxy_runtime(shared);
  // A privileged engine may be up without a record.
  if (runtime_active) return stop_tun_runtime(shared);
  return true;
}

core::Result<bool> stop_active_runtime(const std::shared_ptr<state::BridgeState>& state) {
  return stop_active_runtime(state, state->runtimeActive.load());
}

core::Status recover_stale_tun_guard(const std::shared_ptr<state::BridgeState>& shared) {
  auto& state = *shared;
  if (vpn_process::active_runtime_snapshot(state)) return {};
  if (child_tracked(state)) return {};
  auto guard = crypto::app_data_path(vpn_process::kTunRuntimeGuardFile);
  if (!guard) return std::unexpected(std::move(guard.error()));
  std::error_code ec;
  (void)std::filesystem::status(*guard, ec);
  // An absent file also arrives as an error code. It leads on to the status query, while other
  // errors end the recovery.
  const bool missing = ec == std::errc::no_such_file_or_directory;
  if (!ec) {
    // The stop comes before the guard is removed: if it fails, the file remains and the next call
    // tries again.
    if (auto st = privileged_runtime_stop(shared); !st) return st;
    if (auto st = vpn_process::clear_tun_runtime_guard(); !st) return st;
    emit_vpn_status(state, state::VpnState::Disconnected, "RECOVERED_FROM_UNCLEAN_SHUTDOWN");
    return {};
  }
  if (!missing) {
    return core::app_error("TUN_RUNTIME_GUARD_CLEAR_FAILED", "Failed to read stale TUN runtime guard",
                           nlohmann::json{{"path", guard->string()}, {"reason", ec.message()}});
  }
  auto running = vpn_services(state).query_runtime_status_task();
  if (!running) return std::unexpected(std::move(running.error()));
  if (!*running) return {};
  return privileged_runtime_stop(shared);
}

core::Result<nlohmann::json> stop_vpn(const std::shared_ptr<state::BridgeState>& shared) {
  auto& state = *shared;
  const auto services = vpn_services(state);
  services.cancel_connect_latency_report(state);
  if (auto st = recover_stale_tun_guard(shared); !st) return std::unexpected(std::move(st.error()));
  // Raised after the recovery, whose privileged stop clears this flag when it succeeds.
  state.vpnStopping.exchange(true);

  auto settings = selection::load_user_settings_task(selection::store_cache_handle(shared));
  const std::string language(settings ? settings->language : std::string_view("en-US"));
  const std::string disconnecting = services.tray_text(language, "vpn.status.disconnecting");
  // The transient "connected" raises runtimeActive; what to stop is judged on the flag before it.
  const bool was_active = state.runtimeActive.load();
  emit_vpn_status(state, state::VpnState::Connected, disconnecting);

  auto stopped = stop_active_runtime(shared, was_active);
  if (!stopped) {
    // A failed helper stop returns without clearing the flag; left raised, it would make the
    // watchdog's still_watching see a runtime that is stopping.
    state.vpnStopping.exchange(false);
    emit_vpn_status(state, state::VpnState::Error, stopped.error().code);
    return std::unexpected(std::move(stopped.error()));
  }
  if (!*stopped) {
    state.vpnStopping.exchange(false);
    emit_vpn_status(state, state::VpnState::Error, "VPN_STOP_UNCONFIRMED");
    return core::app_error("VPN_STOP_UNCONFIRMED", "Could not confirm the VPN process stopped; it may still be running");
  }
  state.vpnStopping.exchange(false);
  // Needed even with nothing to stop: no branch has cleared the flag then, yet the transient
  // "connected" above has raised it.
  state.runtimeActive.exchange(false);
  reset_traffic_baseline(state);
  emit_vpn_status(state, state::VpnState::Disconnected, std::nullopt);

  // The engine is down and reported so by now; an error from here on concerns the session
  // configuration, not the stop.
  auto password = store::load_saved_password_task(selection::store_cache_handle(shared));
  if (!password) return std::unexpected(std::move(password.error()));
  if (!*password) {
    auto removed = rt::run_store_task<void>([]() -> core::Status { return singbox::remove_session_config_job(); });
    if (!removed) return std::unexpected(std::move(removed.error()));
  }
  return vpn_status::vpn_status_result(state);
}

}  // namespace taloma::runtime
