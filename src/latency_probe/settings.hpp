#pragma once

// The timings and addresses of the latency tests and their probe engine, in one record the
// application may hand in with the shared state (tests hand in their own).

#include <cstddef>
#include <cstdint>
#include <string>

#include "control_api/client.hpp"
#include "state/bridge_state.hpp"
#include "vpn_process/process.hpp"

namespace taloma::latency_probe {

struct LatencySettings {
  std::string controller = "127.0.0.1:16757";  // the probe's control interface
  std::uint64_t idle_ms = 4000;                // after the last test that used the probe
  std::uint64_t settle_ms = 200;               // between the spawn and the liveness check
  std::size_t chunk = 5;                       // delay requests in flight per test
  std::uint64_t test_timeout_ms = 8000;        // handed to the engine; HTTP gets 1500 ms more
  control_api::ReadyWait ready{};
  vpn_process::StopTimings stop{};
};

// The state's provided record, or the defaults above when none was provided. Lives as long as
// the state.
const LatencySettings& latency_settings(const state::BridgeState& state);

// "http://" + the probe's controller.
std::string latency_probe_base_url(const state::BridgeState& state);

}  // namespace taloma::latency_probe
