/*
 * Runs the stale TUN-guard recovery on a detached task, so setup does not wait here for the VPN
 * operation lock.
 */
#include "app/tun_guard_cleanup.hpp"

#include "core/log.hpp"
#include "rt/task.hpp"
#include "runtime/vpn_stop.hpp"

namespace taloma::app {

void cleanup_stale_tun_guard_task(const shell::AppHandle& app) {
  auto state = app.try_state<state::BridgeState>();
  if (!state) return;
  core::Status recovered;
  {
    // The inner scope drops the permit before any warning is logged, so the lock covers just the
    // recovery.
    auto permit = state->vpnOperationLock.lock();
    if (!permit) return;  // the task was asked to stop while it waited
    recovered = runtime::recover_stale_tun_guard(state);
  }
  if (!recovered) {
    log::warn(log::kTarget, "[app] Failed to cleanup stale TUN runtime guard on startup: {}",
              core::debug_string(recovered.error()));
  }
}

// The handle is captured by copy because the task may outlive the caller's reference.
void start_stale_tun_guard_cleanup(const shell::AppHandle& app, state::BridgeState&) {
  (void)rt::spawn([app] { cleanup_stale_tun_guard_task(app); }, "cleanup_stale_tun_guard");
}

}  // namespace taloma::app
