#pragma once

// One watchdog per privileged TUN runtime. It compares the physical network every normal
// interval; after a change it probes the engine through "selectorMain" every fast interval and
// restarts the runtime after two failed probes in a row, giving up after three restarts that
// did not bring two good probes back.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "http/client.hpp"
#include "platform/network_fingerprint.hpp"
#include "state/bridge_state.hpp"

namespace taloma::runtime {

inline constexpr std::string_view kWatchdogProbeSelector = "selectorMain";
inline constexpr std::string_view kWatchdogExhaustedDetail = "TUN_WATCHDOG_RECOVERY_EXHAUSTED";
inline constexpr std::uint32_t kWatchdogConfirmProbes = 2;
inline constexpr std::uint32_t kWatchdogMaxRecoveries = 3;

// Provided with the shared state; without it the defaults hold and no fingerprint is ever taken.
struct TunWatchdogOptions {
  std::shared_ptr<platform::NetworkFingerprintSource> fingerprint;
  std::uint64_t normal_interval_ms = 5000;
  std::uint64_t fast_interval_ms = 2000;
  std::uint64_t probe_timeout_ms = 2000;
};

// Raises watchdogGeneration and spawns tun_watchdog for the new value with the provided options;
// returns at once. The task holds the state, so it may outlive the application.
void start_tun_watchdog(const std::shared_ptr<state::BridgeState>& state, const http::Client& client);

// The loop; ends when its generation is out of date, the runtime is gone or stopping, after a
// successful restart, or when it gives up ("error" with kWatchdogExhaustedDetail, engine kept).
// Holds the state while it runs.
void tun_watchdog(const std::shared_ptr<state::BridgeState>& state, std::uint64_t generation,
                  const http::Client& client, const TunWatchdogOptions& options);

// The source's fingerprint taken on the blocking pool; none without a source or when the job throws.
std::optional<platform::NetworkFingerprint> network_fingerprint(
    const std::shared_ptr<platform::NetworkFingerprintSource>& source);

}  // namespace taloma::runtime
