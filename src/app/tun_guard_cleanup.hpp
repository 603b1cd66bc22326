#pragma once

// The start-up recovery from an unclean shutdown of the privileged TUN runtime.

#include "shell/app.hpp"
#include "state/bridge_state.hpp"

namespace taloma::app {

// Once: awaits the VPN operation lock, runs the stale TUN-guard recovery, releases the lock; a
// failure is a warning.
void cleanup_stale_tun_guard_task(const shell::AppHandle& app);

// Setup step: starts the task detached.
void start_stale_tun_guard_cleanup(const shell::AppHandle& app, state::BridgeState& state);

}  // namespace taloma::app
