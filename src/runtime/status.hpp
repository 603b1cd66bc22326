#pragma once

// The "vpn:onStatus" payload of the VPN state as the shared state holds it.

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "state/bridge_state.hpp"

namespace taloma::runtime {

// Both pause times, or nothing: a half-set pause record counts as no pause.
struct PauseWindow {
  std::uint64_t pause_started_at_ms = 0;
  std::uint64_t pause_until_ms = 0;
};

// {"connectedAtMs", "detail", "pauseStartedAtMs", "pauseUntilMs", "state"}, absent values null.
nlohmann::json vpn_status_fields(const state::RuntimeStatusRecord& status, const std::optional<PauseWindow>& window);
// vpn_status_fields plus "ts", now.
nlohmann::json vpn_status_event_payload(const state::RuntimeStatusRecord& status,
                                        const std::optional<PauseWindow>& window);
// The "vpn:onStatus" payload of the current record and pause window, for senders that do not
// go through emit_vpn_status.
nlohmann::json vpn_status_payload(state::BridgeState& state);

// Read under the pause record's lock (used even when poisoned).
std::optional<PauseWindow> read_pause_window(state::BridgeState& state);

}  // namespace taloma::runtime
