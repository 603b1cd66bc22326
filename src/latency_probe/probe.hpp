#pragma once

// The latency probe: a private engine with only the selected product's node outbounds and a
// control interface, started for the node latency tests while no VPN runs, reused by the
// following tests for the same product, stopped after an idle time, before a VPN start and at
// the exit. At most one runs; starting, reusing and stopping hold the state's
// latencyProbeLifecycle lock, so a new probe never spawns while an older one holds the port.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "state/bridge_state.hpp"

namespace taloma::latency_probe {

inline constexpr std::string_view kProbeProcessName = "sing-box latency probe";
inline constexpr std::string_view kProbeStdoutTag = "latency-probe-stdout";
inline constexpr std::string_view kProbeStderrTag = "latency-probe-stderr";
inline constexpr std::string_view kProbeReadyLabel = "latency probe";

// The configuration text (sorted keys, two-space indent, trailing newline) with its control
// interface on `controller`; none when the login has no package for the key.
// CONTROL_API_SECRET_GENERATION_FAILED, SINGBOX_TEMPLATE_INVALID.
core::Result<std::optional<std::string>> render_latency_probe_config(const nlohmann::json& login_session,
                                                                     std::optional<std::int64_t> product_sid,
                                                                     std::string_view controller);

// "<data>/sing-box/latency-probe/config.json".
core::Result<std::filesystem::path> latency_probe_config_path();

// SINGBOX_CONFIG_WRITE_FAILED with {"path", "reason"}.
core::AppError probe_config_dir_error(std::string_view reason, const std::filesystem::path& path);
core::AppError probe_config_write_error(std::string_view reason, const std::filesystem::path& path);

// Creates the missing folders with mode 0700 and puts the text in place through a 0600 file of
// its own renamed over the old one, so the secret is never readable by others, not even for a
// moment. Errors as above.
core::Status write_latency_probe_config(const std::filesystem::path& path, std::string_view text);

// Makes sure a live probe for `key` answers on the controller and is tagged `generation`:
// reuses the one there when its key matches and it runs, else stops it (awaited) and starts one.
// On a failure after the spawn the process is killed and reaped; the slot stays empty.
core::Status acquire_latency_probe(state::BridgeState& state, const nlohmann::json& login_session,
                                   std::optional<std::int64_t> key, std::uint64_t generation);

// Installs the engine when needed, spawns it with its output readers and checks it still runs
// after the settle time. A child that ended or could not be inspected is killed and reaped.
core::Result<state::TrackedProcess> start_latency_probe(state::BridgeState& state,
                                                        const std::filesystem::path& config_path);

// After the idle time, stops the probe when it still carries `generation`.
void latency_probe_idle_stop(std::shared_ptr<state::BridgeState> state, std::uint64_t generation);
// Runs it as a detached task.
void spawn_latency_probe_idle_stop(std::shared_ptr<state::BridgeState> state, std::uint64_t generation);

// Stops a probe taken out of the slot ("latency-probe-replace").
void stop_replaced_latency_probe(const state::BridgeState& state, state::LatencyProbeRecord record);

// Voids every pending idle stop, waits for a start in progress, then stops the probe, if any,
// and returns once it has ended. Any thread; never fails.
void force_stop_latency_probe(state::BridgeState& state);

}  // namespace taloma::latency_probe
