#pragma once

// Neighbours of the account operations that belong to other subsystems (VPN runtime, pause,
// tray). Each starts as a no-op that succeeds and is replaced by its subsystem at start-up.

#include <functional>

#include "core/app_error.hpp"
#include "shell/app.hpp"
#include "state/bridge_state.hpp"

namespace taloma::auth {

struct AccountHooks {
  // Stops the VPN runtime; called with the VPN operation lock already held.
  std::function<core::Status(const shell::AppHandle&, state::BridgeState&)> stop_vpn;
  // Ends a VPN pause and refreshes the tray; never fails.
  std::function<void(const shell::AppHandle&, state::BridgeState&)> cancel_pause_and_refresh_tray;
  // Rebuilds the tray on the main thread without waiting. Empty: the selection module's hook.
  std::function<core::Status(const shell::AppHandle&)> schedule_tray_refresh;
};

// Process-wide; an empty member keeps its default.
void set_account_hooks(AccountHooks hooks);

core::Status stop_vpn(const shell::AppHandle& app, state::BridgeState& state);
void cancel_pause_and_refresh_tray(const shell::AppHandle& app, state::BridgeState& state);
core::Status schedule_tray_refresh(const shell::AppHandle& app);

// The engine's session files, removed on the blocking pool; STORE_BLOCKING_TASK_FAILED when the
// job panicked. The sign-in's: the running configuration and the cache folder.
core::Status remove_session_config_task();
// The sign-out's: the running configuration only after a stop that succeeded.
core::Status remove_session_config_on_logout_task(bool stop_succeeded);

}  // namespace taloma::auth
