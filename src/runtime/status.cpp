/*
 * Builds the status JSON in layers: the plain fields from a record and an optional pause window,
 * then a timestamp, then a variant that reads the record and the window from the shared state
 * itself.
 */
#include "runtime/status.hpp"

#include <string>

#include "core/clock.hpp"
#include "core/json_util.hpp"

namespace taloma::runtime {

using nlohmann::json;

json vpn_status_fields(const state::RuntimeStatusRecord& status, const std::optional<PauseWindow>& window) {
  json out = json::object();
  out["state"] = std::string(state::vpn_state_name(status.state));
  out["detail"] = core::optional_string_json(status.detail);
  out["connectedAtMs"] = status.connectedAtMs ? json(*status.connectedAtMs) : json(nullptr);
  out["pauseStartedAtMs"] = window ? json(window->pause_started_at_ms) : json(nullptr);
  out["pauseUntilMs"] = window ? json(window->pause_until_ms) : json(nullptr);
  return out;
}

json vpn_status_event_payload(const state::RuntimeStatusRecord& status, const std::optional<PauseWindow>& window) {
  json out = vpn_status_fields(status, window);
  out["ts"] = core::now_unix_ms();
  return out;
}

json vpn_status_payload(state::BridgeState& state) {
  const auto status = state::read_runtime_status(state);
  return vpn_status_event_payload(status, read_pause_window(state));
}

std::optional<PauseWindow> read_pause_window(state::BridgeState& state) {
  auto locked = state.pauseState.lock();
  // `pause` refers into the locked record, so the two times are copied out before `locked` goes.
  const auto& pause = *locked.guard;
  // A start of 1000 with no end gives nothing, and both pause fields then become null.
  if (!pause.pauseStartedAtMs || !pause.pauseUntilMs) return std::nullopt;
  return PauseWindow{*pause.pauseStartedAtMs, *pause.pauseUntilMs};
}

}  // namespace taloma::runtime
