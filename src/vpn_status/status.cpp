/*
 * Merges a reported VPN state into the shared record and announces it only when the record
 * differs. For a state other than Connected, the traffic sample and title are reset even when
 * nothing changed. Events and replies are built by one field builder, so they differ only in the
 * timestamp. The status lock is released before the links are called or another record is locked.
 */
#include "vpn_status/status.hpp"

#include <string>

#include "core/clock.hpp"
#include "core/json_util.hpp"
#include "core/log.hpp"

namespace taloma::vpn_status {

using nlohmann::json;

namespace {

const std::string kRuntimeTarget = log::module_target("runtime");

}  // namespace

void emit_vpn_status(state::BridgeState& state, state::VpnState next, std::optional<std::string_view> detail,
                     std::optional<std::uint64_t> connected_at) {
  state::RuntimeStatusRecord candidate;
  candidate.state = next;
  if (detail) {
    const auto trimmed = core::trim_unicode(*detail);
    if (!trimmed.empty()) candidate.detail = std::string(trimmed);
  }
  const bool connected = next == state::VpnState::Connected;
  // A Connecting report with connected_at 5000 leaves the candidate's time empty, so storing it
  // also clears the time of an earlier connection.
  if (connected && connected_at && *connected_at != 0) candidate.connectedAtMs = connected_at;

  // Stays true when the record is poisoned: there is nothing to compare with, so the event goes
  // out each time.
  bool changed = true;
  {
    auto locked = state.runtimeStatus.lock();
    // A poisoned record is neither read nor written; the event still carries the new values.
    if (!locked.poisoned) {
      auto& stored = *locked.guard;
      if (connected && !candidate.connectedAtMs) {
        // Staying connected (a detail added or cleared) keeps the time the page already shows.
        if (stored.state == state::VpnState::Connected && stored.connectedAtMs) {
          // If the record says Connected since 1000 and Connected is reported again without a
          // time, the candidate takes 1000. With the same detail it then matches the record and
          // nothing is emitted.
          candidate.connectedAtMs = stored.connectedAtMs;
        } else {
          candidate.connectedAtMs = core::now_unix_ms();
        }
      }
      // Compared only after the connection time is filled in; an empty time would make a repeated
      // Connected report look like a change.
      changed = stored != candidate;
      if (changed) stored = candidate;
    } else if (connected && !candidate.connectedAtMs) {
      candidate.connectedAtMs = core::now_unix_ms();
    }
  }

  // Placed before the early return, so a repeated Disconnected report still resets the sample and
  // the title.
  if (!connected) {
    reset_traffic_baseline(state);
    state.links().stop_traffic_title_task(state);
    state.links().schedule_traffic_title_update();
  }
  if (!changed) return;

  // Set before the event is emitted, so code that reacts to the event finds runtimeActive already
  // updated.
  switch (next) {
    case state::VpnState::Connected: state.runtimeActive.exchange(true); break;
    case state::VpnState::Disconnected:
    case state::VpnState::Error: state.runtimeActive.exchange(false); break;
    case state::VpnState::Connecting: break;  // the start sets and clears it around a restart
  }

  (void)state.links().emit("vpn:onStatus", vpn_status_event_payload(candidate, read_pause_window(state)));
  // A failed tray refresh is only logged; the stored record and the emitted event stand.
  if (auto refreshed = state.links().schedule_tray_refresh(); !refreshed) {
    log::warn(kRuntimeTarget, "[tray] Failed to refresh after VPN status change: {}",
              core::debug_string(refreshed.error()));
  }
}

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

json vpn_status_result(state::BridgeState& state) {
  const auto status = state::read_runtime_status(state);
  return vpn_status_fields(status, read_pause_window(state));
}

json vpn_status_payload(state::BridgeState& state) {
  const auto status = state::read_runtime_status(state);
  return vpn_status_event_payload(status, read_pause_window(state));
}

std::optional<PauseWindow> read_pause_window(state::BridgeState& state) {
  auto locked = state.pauseState.lock();
  const auto& pause = *locked.guard;
  // With only a start time set the result is empty, and both pause fields become null.
  if (!pause.pauseStartedAtMs || !pause.pauseUntilMs) return std::nullopt;
  return PauseWindow{*pause.pauseStartedAtMs, *pause.pauseUntilMs};
}

void reset_traffic_baseline(state::BridgeState& state) {
  // The whole record is replaced under one lock, so no reader holding it sees zero totals beside
  // an old sample time.
  auto locked = state.trafficRecord.lock();
  if (locked.poisoned) return;
  *locked.guard = state::TrafficRecord{0, 0, core::now_unix_ms()};
}

}  // namespace taloma::vpn_status
