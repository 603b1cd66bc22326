/*
 * Runs one VPN request at a time and reconciles the reported status with what is found running. An
 * operation passes through the automatic start's wait, the lock, the quitting and pause checks and
 * the recovery of a stale guard before a stop or start is carried out. A toggle first works out
 * which of the two it means. The status query tries the same lock and, when it cannot have it,
 * returns the status without reconciling. Start requests and the waiting automatic start meet in
 * the public IP record, through its flag and its watch.
 */
#include "runtime/vpn_operations.hpp"

#include <optional>
#include <string>
#include <utility>

#include "auth/operation_flag_guard.hpp"
#include "control_api/client.hpp"
#include "core/log.hpp"
#include "rt/task.hpp"
#include "latency_probe/connect_report.hpp"
#include "runtime/vpn_services.hpp"
#include "runtime/vpn_start.hpp"
#include "runtime/vpn_stop.hpp"
#include "vpn_process/active_runtime.hpp"
#include "vpn_process/guard.hpp"
#include "vpn_process/process.hpp"
#include "vpn_status/status.hpp"

namespace taloma::runtime {
namespace {

using vpn_status::emit_vpn_status;
using vpn_status::reset_traffic_baseline;
using vpn_status::vpn_status_result;

using nlohmann::json;

const std::string kVpnTarget = log::module_target("vpn_process");
const std::string kRuntimeTarget = log::module_target("runtime");
constexpr std::string_view kRecoveredDetail = "RECOVERED_FROM_UNCLEAN_SHUTDOWN";

std::string_view operation_name(VpnOperation operation) {
  switch (operation) {
    case VpnOperation::Start:
    case VpnOperation::AutomaticStart: return "start";
    case VpnOperation::Stop: return "stop";
    case VpnOperation::Toggle: return "toggle";
  }
  return "unknown";
}

// True when the automatic start should give way: another start was requested during its wait.
bool wait_for_public_ip_capture(state::BridgeState& state, std::uint64_t wait_ms) {
  // The watch is waited on after the lock is dropped: mark_vpn_start_requested needs that lock to
  // settle it, so holding it here would keep a new request from ending the wait. A request made
  // before the wait returns false, and the automatic start goes on.
  rt::Watch<bool>* settled = nullptr;
  {
    auto locked = state.publicIp.lock();
    if (locked.poisoned || locked.guard->vpnStartRequested) return false;
    settled = &locked.guard->settled;
  }
  (void)settled->wait_until([](const bool& v) { return v; }, wait_ms);
  // The wait's outcome does not matter: a capture settled after 700 ms and a timeout both end
  // here, and the flag alone decides.
  auto locked = state.publicIp.lock();
  return !locked.poisoned && locked.guard->vpnStartRequested;
}

core::Result<json> carry_out(const std::shared_ptr<state::BridgeState>& shared, const http::Client& client,
                             VpnOperation operation) {
  auto& state = *shared;
  switch (operation) {
    case VpnOperation::Stop:
      log::info(kVpnTarget, "[vpn] operation=stop");
      return stop_vpn(shared);
    case VpnOperation::Start:
    case VpnOperation::AutomaticStart:
      mark_vpn_start_requested(state);
      log::info(kVpnTarget, "[vpn] operation=start");
      return start_vpn(shared, client);
    case VpnOperation::Toggle: break;
  }
  mark_vpn_start_requested(state);
  log::info(kVpnTarget, "[vpn] operation=toggle");
  // After a failed start or stop the button means "try again": the start itself stops whatever
  // it finds left over, where a stop of a runtime that never ran could only fail again.
  if (state::read_runtime_status(state).state == state::VpnState::Error) {
    log::info(kVpnTarget, "[vpn] toggle resolved action=start state=error");
    return start_vpn(shared, client);
  }
  // The order matters because the chain stops at the first yes: the record in memory, then the
  // active flag or the helper's status, and the health probe only when those found nothing.
  const bool running = vpn_process::active_runtime_snapshot(state).has_value() || query_privileged_runtime(state) ||
                       probe_previous_runtime(state, client);
  if (running) {
    log::info(kVpnTarget, "[vpn] toggle resolved action=stop activeRuntime=true");
    state.runtimeActive.exchange(true);
    return stop_vpn(shared);
  }
  log::info(kVpnTarget, "[vpn] toggle resolved action=start activeRuntime=false");
  return start_vpn(shared, client);
}

}  // namespace

void mark_vpn_start_requested(state::BridgeState& state) {
  auto locked = state.publicIp.lock();
  if (locked.poisoned) return;
  locked.guard->vpnStartRequested = true;
  // The flag goes up before the watch settles, so an automatic start released by it finds the
  // request.
  locked.guard->settled.set(true);
}

core::Result<json> run_vpn_operation(const std::shared_ptr<state::BridgeState>& shared, const http::Client& client,
                                     VpnOperation operation) {
  auto& state = *shared;
  const auto services = vpn_services(state);
  // The wait comes before the permit is taken, so a user's request can run meanwhile instead of
  // being refused.
  if (operation == VpnOperation::AutomaticStart && wait_for_public_ip_capture(state, services.public_ip_wait_ms)) {
    log::info(kVpnTarget, "[vpn] Skipped auto-connect: another VPN start was requested meanwhile");
    return vpn_status_result(state);
  }
  auto permit = state.vpnOperationLock.try_lock();
  if (!permit) {
    return core::app_error("VPN_OPERATION_IN_PROGRESS", "A VPN runtime operation is already in progress");
  }
  core::Result<json> result;
  {
    // Lowered before the permit goes back.
    auth::OperationFlagGuard busy(state.vpnOperationInProgress, state.links());
    if (state.quitting.load() && operation != VpnOperation::Stop) return vpn_status_result(state);
    if (operation == VpnOperation::AutomaticStart) {
      // A pause makes an automatic start return the status without starting; the other operations,
      // a stop included, end the pause.
      if (read_pause_until(state)) return vpn_status_result(state);
    } else {
      state.links().cancel_pause_and_refresh_tray(state);
    }
    // A failed recovery takes the place of the operation: neither stop nor start runs, and its
    // error becomes the result.
    if (auto st = recover_stale_tun_guard(shared); !st) {
      result = std::unexpected(std::move(st.error()));
    } else {
      result = carry_out(shared, client, operation);
    }
    // The page shows the code; the log keeps the details, once per failed operation.
    if (!result) {
      log::warn(kVpnTarget, "[vpn] operation={} failed: {}", operation_name(operation),
                core::debug_string(result.error()));
    }
    // The report itself looks at runtimeActive and connectLatencyReported.
    if (result && operation != VpnOperation::Stop) latency_probe::spawn_connect_latency_report(shared);
  }
  return result;
}

json runtime_status_snapshot(state::BridgeState& state, const http::Client& client) {
  auto permit = state.vpnOperationLock.try_lock();
  // The permit is kept until the function returns, so no operation changes the runtime during the
  // reconcile; one that arrives then gets VPN_OPERATION_IN_PROGRESS.
  if (!permit || state.vpnOperationInProgress.load()) return vpn_status_result(state);
  const auto record = vpn_process::active_runtime_snapshot(state);
  if (record && record->kind == vpn_process::RuntimeKind::LocalSystemProxy) {
    if (vpn_process::vpn_process_is_running(state)) {
      state.runtimeActive.exchange(true);
      emit_vpn_status(state, state::VpnState::Connected, std::nullopt);
    } else {
      vpn_process::clear_active_runtime(state);
      // A guard that cannot be cleared is only logged, so the status still turns to Disconnected.
      if (auto cleared = vpn_process::clear_system_proxy_guard(); !cleared) {
        log::warn(kRuntimeTarget, "[vpn] Failed to clear stale system proxy guard: {}",
                  core::debug_string(cleared.error()));
      }
      state.runtimeActive.exchange(false);
      reset_traffic_baseline(state);
      emit_vpn_status(state, state::VpnState::Disconnected, std::nullopt);
    }
    return vpn_status_result(state);
  }
  auto verdict = control_api::probe_runtime_health(client, state, vpn_services(state).query_runtime_status_task);
  if (!verdict) {
    // A failed probe says nothing about the runtime, so `runtimeActive` and the traffic baseline
    // keep their values and only the status changes.
    emit_vpn_status(state, state::VpnState::Error, verdict.error().code);
    return vpn_status_result(state);
  }
  // Connecting counts as not connected here: the flag goes down and the baseline is reset, while
  // the status still shows Connecting.
  const bool connected = verdict->state == state::VpnState::Connected;
  state.runtimeActive.exchange(connected);
  if (!connected) reset_traffic_baseline(state);
  std::optional<std::string> detail = verdict->detail;
  // The recovery ran before the page was there to hear of it: a read that finds nothing running
  // keeps its notice, until a start or any other state replaces it. The page reads again at each
  // change of its visibility, so keeping it for one read only would still lose it.
  if (verdict->state == state::VpnState::Disconnected && !detail) {
    const auto stored = state::read_runtime_status(state);
    if (stored.state == state::VpnState::Disconnected && stored.detail == kRecoveredDetail) detail = stored.detail;
  }
  emit_vpn_status(state, verdict->state, detail, verdict->connectedAtMs);
  return vpn_status_result(state);
}

}  // namespace taloma::runtime
