#pragma once

// The hourly clean-up of expired engine configurations. Each pass holds the VPN operation lock, so
// it never runs during a start, stop, recovery or account operation.

#include <cstdint>
#include <memory>

#include "core/app_error.hpp"
#include "shell/app.hpp"
#include "state/bridge_state.hpp"

namespace taloma::app {

// From the end of one pass to the start of the next.
inline constexpr std::uint64_t kConfigExpiryIntervalMs = 3'600'000;

// One pass, blocking: prunes the engine cache folder always; then, only while no runtime is
// recorded and neither guard file exists, deletes a running configuration modified a day ago or
// earlier. Path errors and RUNTIME_CONFIG_CLEANUP_FAILED end the pass.
core::Status config_expiry_cleanup(state::BridgeState& state);

// Forever: await the VPN operation lock, run a pass as a store task (a failure is a warning),
// release the lock, sleep an hour on the current clock. The first pass starts at once; the loop
// ends only when its task is asked to stop.
void config_expiry_loop(std::shared_ptr<state::BridgeState> state);

// Setup step: starts the loop as a detached task.
void start_config_expiry_loop(const shell::AppHandle& app, state::BridgeState& state);

}  // namespace taloma::app
