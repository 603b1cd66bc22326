#pragma once

// Stopping the engine and putting the shared records back in order. None of these take the VPN
// operation lock: every caller already holds it. They block their calling task while they wait;
// a watcher they leave running holds the state.

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "state/bridge_state.hpp"

namespace taloma::runtime {

inline constexpr std::string_view kStopTrigger = "stop";

// The user-level stop: connected with the "Disconnecting" text of the settings' language, then
// disconnected, or error with the failure's code (VPN_STOP_UNCONFIRMED for a child whose exit
// could not be confirmed). What is stopped is decided from runtimeActive and the records as they
// were before that transient status, so a stop with nothing running never asks the privileged
// helper. Without a remembered password the session configuration goes after a confirmed stop.
// Returns vpn_status_result.
core::Result<nlohmann::json> stop_vpn(const std::shared_ptr<state::BridgeState>& state);

// Cleans up a privileged engine left behind by an earlier run: with no runtime recorded or
// tracked, a TUN guard file (or, without one, an installed helper that reports running) leads to
// the helper's stop; a guard found also gives disconnected with RECOVERED_FROM_UNCLEAN_SHUTDOWN.
// TUN_RUNTIME_GUARD_CLEAR_FAILED {"path", "reason"} when the guard's metadata cannot be read.
core::Status recover_stale_tun_guard(const std::shared_ptr<state::BridgeState>& state);

// True when the runtime is known to be gone. `runtime_active` stands for runtimeActive: with no
// record and no tracked child it decides whether a privileged engine is stopped.
core::Result<bool> stop_active_runtime(const std::shared_ptr<state::BridgeState>& state, bool runtime_active);
core::Result<bool> stop_active_runtime(const std::shared_ptr<state::BridgeState>& state);

core::Result<bool> stop_system_proxy_runtime(const std::shared_ptr<state::BridgeState>& state);
// An unconfirmed privileged stop is an error, never false.
core::Result<bool> stop_tun_runtime(const std::shared_ptr<state::BridgeState>& state);
core::Result<bool> stop_platform_runtime(const std::shared_ptr<state::BridgeState>& state);
// The helper's stop job on the blocking pool; on success runtimeActive is cleared, the traffic
// baseline reset and vpnStopping cleared. With no helper installed and no engine of ours
// reporting running, the stop is confirmed without the job: its bootstrap would prompt for
// administrator rights to stop nothing.
core::Status privileged_runtime_stop(const std::shared_ptr<state::BridgeState>& state);

// Takes the tracked child out, terminates it with the services' timings and releases it; one
// that will not die is put back and watched again (false). A system-proxy engine that had to be
// killed could not switch the desktop's proxy off: that is done through the provided
// platform::SystemProxy (a failure is a warning).
bool stop_tracked_process(const std::shared_ptr<state::BridgeState>& state);

}  // namespace taloma::runtime
