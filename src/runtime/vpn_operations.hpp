#pragma once

// The front door of the VPN runtime: one user request at a time (start, automatic start, stop,
// toggle), and the status query that first brings the status in line with what really runs.

#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "http/client.hpp"
#include "state/bridge_state.hpp"

namespace taloma::runtime {

enum class VpnOperation : std::uint8_t { Start = 0, AutomaticStart = 1, Stop = 2, Toggle = 3 };

// Blocks the calling task. Never waits for vpnOperationLock: a held lock gives
// VPN_OPERATION_IN_PROGRESS at once. An automatic start first waits (up to the services' wait)
// for the public IP capture and skips when another start was asked for meanwhile; it never ends
// a pause. While quitting only a stop runs. Returns vpn_status_result, or the start's or stop's
// error unchanged. Work it leaves running (watchers, the report) holds the state.
core::Result<nlohmann::json> run_vpn_operation(const std::shared_ptr<state::BridgeState>& state,
                                               const http::Client& client, VpnOperation operation);

// The current status, reconciled first unless an operation runs; never fails. A reconcile that
// finds nothing running keeps a recovery's RECOVERED_FROM_UNCLEAN_SHUTDOWN detail.
nlohmann::json runtime_status_snapshot(state::BridgeState& state, const http::Client& client);

// Raises vpnStartRequested and settles the capture's watch; a poisoned lock makes it a no-op.
void mark_vpn_start_requested(state::BridgeState& state);

}  // namespace taloma::runtime
