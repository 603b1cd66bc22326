/*
 * Watches a privileged TUN engine and restarts it when a change of network has cut it off. Each
 * start raises a shared generation counter and spawns a loop bound to the new value, so an older
 * loop finds itself replaced and ends. The loop compares network fingerprints at a slow pace,
 * turns to quick probes after a change, and passes a confirmed outage to restart_runtime. The
 * number of recoveries lives in the shared state, not in the loop, so it carries over to a loop
 * started later.
 */
#include "runtime/watchdog.hpp"

#include <string>

#include "auth/operation_flag_guard.hpp"
#include "control_api/client.hpp"
#include "core/log.hpp"
#include "rt/blocking.hpp"
#include "rt/task.hpp"
#include "runtime/vpn_control.hpp"
#include "runtime_config/runtime_config.hpp"
#include "state/bridge_state.hpp"
#include "vpn_process/active_runtime.hpp"
#include "vpn_status/status.hpp"

namespace taloma::runtime {

namespace {

const std::string& target() {
  static const std::string t = log::module_target("vpn_process");
  return t;
}

bool is_tun_runtime(state::BridgeState& state) {
  const auto runtime = vpn_process::active_runtime_snapshot(state);
  return runtime && runtime->kind == vpn_process::RuntimeKind::PrivilegedTun;
}

bool still_watching(state::BridgeState& state, std::uint64_t generation) {
  return state.watchdogGeneration.load() == generation && state.runtimeActive.load() && !state.vpnStopping.load() &&
         is_tun_runtime(state);
}

void watch(const std::shared_ptr<state::BridgeState>& shared, std::uint64_t generation, const http::Client& client,
           const TunWatchdogOptions& options);

// Ended makes the loop return, both after a successful restart and when there is nothing left to
// watch. Failed keeps it going towards another attempt.
enum class Restart { Ended, Failed };

// Under the operation lock, so it never overlaps a user's start, stop or pause; everything is
// checked again once the lock is held.
Restart restart_runtime(const std::shared_ptr<state::BridgeState>& shared, std::uint64_t generation,
                        const http::Client& client) {
  auto& state = *shared;
  auto permit = state.vpnOperationLock.lock();
  if (!permit) return Restart::Ended;
  if (state.watchdogGeneration.load() != generation || state::read_pause_until(state) || state.quitting.load() ||
      !is_tun_runtime(state)) {
    return Restart::Ended;
  }
  // Declared after the permit, so it is destroyed while the operation lock is still held.
  auth::OperationFlagGuard busy(state.vpnOperationInProgress, state.links());
  const auto control = vpn_control(state);
  // The permit above covers the stop and the start together. A failed stop leads to no start,
  // since the old engine may still be up.
  if (auto stopped = control->stop_vpn(shared); !stopped) {
    log::warn(target(), "[vpn] TUN watchdog failed to stop stalled runtime: {}", core::debug_string(stopped.error()));
    return Restart::Failed;
  }
  control->mark_vpn_start_requested(state);
  if (auto started = control->start_vpn(shared, client); !started) {
    log::warn(target(), "[vpn] TUN watchdog failed to restart runtime: {}", core::debug_string(started.error()));
    return Restart::Failed;
  }
  log::info(target(), "[vpn] TUN watchdog restarted runtime after connectivity loss");
  return Restart::Ended;
}

}  // namespace

std::optional<platform::NetworkFingerprint> network_fingerprint(
    const std::shared_ptr<platform::NetworkFingerprintSource>& source) {
  if (!source) return std::nullopt;
  try {
    return rt::await_blocking(rt::spawn_blocking([source] { return source->read_network_fingerprint(); }));
  } catch (...) {
    return std::nullopt;
  }
}

void start_tun_watchdog(const std::shared_ptr<state::BridgeState>& state, const http::Client& client) {
  // The task holds the state: the loop may outlive the application that started it.
  if (!state) return;
  // fetch_add returns the old value: from 4 this loop gets 5, and a loop holding 4 ends at its
  // next check.
  const std::uint64_t generation = state->watchdogGeneration.fetch_add(1) + 1;
  const auto provided = state->provided<TunWatchdogOptions>();
  TunWatchdogOptions options = provided ? *provided : TunWatchdogOptions{};
  (void)rt::spawn([state, generation, client, options] { watch(state, generation, client, options); }, "tun_watchdog");
}

void tun_watchdog(const std::shared_ptr<state::BridgeState>& state, std::uint64_t generation,
                  const http::Client& client, const TunWatchdogOptions& options) {
  if (state) watch(state, generation, client, options);
}

namespace {

void watch(const std::shared_ptr<state::BridgeState>& shared, std::uint64_t generation, const http::Client& client,
           const TunWatchdogOptions& options) {
  auto& state = *shared;
  auto baseline = network_fingerprint(options.fingerprint);
  bool fast = false;
  std::uint32_t failed = 0;
  std::uint32_t good = 0;
  for (;;) {
    if (!rt::sleep_ms(fast ? options.fast_interval_ms : options.normal_interval_ms)) return;
    if (!still_watching(state, generation)) return;

    if (!fast) {
      const auto now = network_fingerprint(options.fingerprint);
      // A fingerprint that could not be taken never counts as a change.
      if (baseline && now && *baseline != *now) {
        log::warn(target(),
                  "[vpn] TUN watchdog detected a physical network environment change, switching to fast confirm "
                  "interval");
        // The old baseline is kept while probing; a new one is taken once the probes succeed.
        fast = true;
        failed = 0;
        good = 0;
      }
      continue;
    }

    const auto config = runtime_config::runtime_app_config(state);
    // A round without a configuration counts neither as good nor as failed, so both runs keep
    // their length.
    if (!config) {
      log::warn(target(), "[vpn] TUN watchdog: runtime app config not ready yet, skipping confirm probe");
      continue;
    }
    const auto delay = control_api::proxy_delay(client, control_api::clash_api_base_url(), kWatchdogProbeSelector,
                                                config->latencyTestUrl, options.probe_timeout_ms);
    if (delay) {
      // One success wipes out the failures before it: failed, good, failed does not add up to a
      // restart.
      failed = 0;
      if (++good < kWatchdogConfirmProbes) continue;
      log::info(target(), "[vpn] TUN watchdog confirm probes recovered, reverting to normal interval");
      fast = false;
      good = 0;
      // The network it recovered on becomes the reference; against the old baseline the next slow
      // round would report the same change again.
      baseline = network_fingerprint(options.fingerprint);
      state.watchdogRecoveries.exchange(0);
      continue;
    }
    good = 0;
    if (++failed < kWatchdogConfirmProbes) continue;
    // Checked before the counter is raised, so a runtime that went away during the probe uses up
    // no attempt.
    if (!vpn_process::active_runtime_snapshot(state)) return;
    // Counting from 0, attempts 1, 2 and 3 restart the runtime; the fourth exceeds the limit and
    // is logged as 3 attempts made.
    const std::uint32_t attempt = state.watchdogRecoveries.fetch_add(1) + 1;
    if (attempt > kWatchdogMaxRecoveries) {
      log::error(target(),
                 "[vpn] TUN watchdog giving up after {} consecutive recovery attempts without a successful probe",
                 attempt - 1);
      vpn_status::emit_vpn_status(state, state::VpnState::Error, kWatchdogExhaustedDetail);
      return;
    }
    log::warn(target(), "[vpn] TUN watchdog confirmed {} consecutive failed probes, restarting runtime (attempt {})",
              failed, attempt);
    // After a failed restart the failure count is not reset: it stands at 2, so if the loop is
    // still watching, the next failed probe makes it 3 and leads straight to another attempt.
    if (restart_runtime(shared, generation, client) == Restart::Ended) return;
  }
}

}  // namespace

}  // namespace taloma::runtime
