#pragma once

// The VPN state: one record in the shared state, changed only through emit_vpn_status, which
// tells the page ("vpn:onStatus") and the tray through the state's links, and keeps runtimeActive,
// the traffic sample and the tray's traffic title in step with it. Below the VPN modules that all
// report through it.

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "state/bridge_state.hpp"

namespace taloma::vpn_status {

// Both pause times, or nothing: a half-set pause record counts as no pause.
struct PauseWindow {
  std::uint64_t pause_started_at_ms = 0;
  std::uint64_t pause_until_ms = 0;
};

// The only writer of runtimeStatus. Any thread, never fails. The detail is trimmed (blank: none);
// connected_at counts only for the state connected and only when not 0. An unchanged record
// emits nothing; a non-connected state resets the traffic sample and the title every time.
void emit_vpn_status(state::BridgeState& state, state::VpnState next, std::optional<std::string_view> detail,
                     std::optional<std::uint64_t> connected_at = std::nullopt);

// {"connectedAtMs", "detail", "pauseStartedAtMs", "pauseUntilMs", "state"}, absent values null.
nlohmann::json vpn_status_fields(const state::RuntimeStatusRecord& status, const std::optional<PauseWindow>& window);
// vpn_status_fields plus "ts", now.
nlohmann::json vpn_status_event_payload(const state::RuntimeStatusRecord& status,
                                        const std::optional<PauseWindow>& window);
// The reply of the VPN channels: the current record and pause window, without "ts".
nlohmann::json vpn_status_result(state::BridgeState& state);
// The "vpn:onStatus" payload of the current record and pause window, for senders that do not
// go through emit_vpn_status.
nlohmann::json vpn_status_payload(state::BridgeState& state);

// Read under the pause record's lock (used even when poisoned).
std::optional<PauseWindow> read_pause_window(state::BridgeState& state);

// Both totals 0 and the sample time now; a poisoned lock leaves it alone.
void reset_traffic_baseline(state::BridgeState& state);

}  // namespace taloma::vpn_status
