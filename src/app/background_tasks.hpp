#pragma once

#include <memory>

#include "http/client.hpp"
#include "state/bridge_state.hpp"

namespace taloma::app {

// Starts the work that follows the arrival of a configuration as detached tasks that hold
// `state`, in this order, and returns at once; never fails. The public IP capture
// (public_ip::capture_public_ip) runs at most once per process, only when a configuration is
// loaded and no VPN start was requested; the engine executable, template and configuration
// refreshes run on every call.
void start_background_tasks(const std::shared_ptr<state::BridgeState>& state, const http::Client& shared_client);

}  // namespace taloma::app
