#pragma once

// Bringing the tunnel up: the loads, the clean-up of a leftover runtime, the engine and its
// templates, the render, and the start of the privileged TUN engine or of the local
// system-proxy child. The caller owns the VPN operation (holds vpnOperationLock).

#include <filesystem>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "http/client.hpp"
#include "state/bridge_state.hpp"

namespace taloma::runtime {

// Holds selectionLock for the whole start. Failures before "connecting" change nothing; later
// ones stop what the attempt left (records cleared only after a confirmed stop; a privileged
// start that the helper refused before any engine ran clears them without a stop) and end in the
// state error with the failure's code. Both kinds record the runtime and write its guard before
// the engine's control interface is awaited: the system-proxy guard right after the spawn, with
// the child's pid. Returns vpn_status_result. The watchers and the synchronisation it leaves
// running hold the state.
core::Result<nlohmann::json> start_vpn(const std::shared_ptr<state::BridgeState>& state, const http::Client& client);

// TUN_CONFIG_REQUIRED {"configPath"}.
core::Status check_tun_inbound(const std::filesystem::path& config, bool has_tun);
// SYSTEM_PROXY_CONFIG_INVALID {"configPath"}: a TUN inbound, or no mixed inbound.
core::Status check_system_proxy_inbounds(const std::filesystem::path& config, bool has_tun, bool has_mixed);
// One non-blocking wait: VPN_START_FAILED {"status": exit code or null for a signal} when the
// child has exited, {"reason"} when the wait failed.
core::Status check_process_after_start(state::ChildProcess& child, std::string_view name);

// True at once while runtimeActive is set; else the helper's status (failures: false).
bool query_privileged_runtime(state::BridgeState& state);
// The health probe says connecting or connected.
bool probe_previous_runtime(state::BridgeState& state, const http::Client& client);

}  // namespace taloma::runtime
