#pragma once

// Pausing a connected VPN for a fixed number of minutes: the pause stops it, records its window
// and leaves a timer task that starts it again at the end. A second pause makes it longer; any
// start, stop or toggle, and the exit, end it early.

#include <cstdint>
#include <memory>
#include <optional>

#include "state/bridge_state.hpp"

namespace taloma::vpn_pause {

struct PauseDuration {
  std::uint32_t minutes;
  const char* id;        // the tray's menu id
  const char* text_key;  // the tray's text
};
// The allowed lengths, in menu order; the one table the tray and the pause build on.
inline constexpr PauseDuration PAUSE_DURATIONS[] = {
    {1, "tray:pause:1", "tray.vpn.pause.1"},    {5, "tray:pause:5", "tray.vpn.pause.5"},
    {10, "tray:pause:10", "tray.vpn.pause.10"}, {30, "tray:pause:30", "tray.vpn.pause.30"},
    {60, "tray:pause:60", "tray.vpn.pause.60"},
};
inline constexpr std::uint64_t kMinuteMs = 60000;

struct PauseTiming {
  std::uint64_t resume_retry_ms = 1000;  // while another operation holds the lock at the end
};

// Task body. Errors (unsupported length, busy lock, failed stop) are logged under the tray's
// target; the tray is refreshed in every case. Only a connected VPN is paused; an active pause is
// extended without a second stop. The timer it leaves holds the state; without a state only the
// length is checked.
void pause_vpn(const std::shared_ptr<state::BridgeState>& state, std::uint64_t minutes, const PauseTiming& timing = {});

// The resume timer: sleeps to the pause's end, follows an extension, ends when its generation is
// out of date or the application is quitting, then resets the pause and starts the VPN. The caller
// holds the state for the whole wait.
void resume_paused_vpn(const std::shared_ptr<state::BridgeState>& state, std::uint64_t generation,
                       const PauseTiming& timing = {});

// "vpn:onStatus" with vpn_status_payload to every listener; neither compares nor refreshes the tray.
void emit_pause_status(state::BridgeState& state);

// With the record's lock held: clears both times, raises the generation and aborts the stored
// resume task.
void reset_pause_state(state::VpnPauseRecord& record);

}  // namespace taloma::vpn_pause
