#include "latency_probe/settings.hpp"

namespace taloma::latency_probe {

const LatencySettings& latency_settings(const state::BridgeState& state) {
  static const LatencySettings defaults;
  // The state keeps its provisions for its whole life, so the record outlives this pointer.
  const auto provided = state.provided<LatencySettings>();
  return provided ? *provided : defaults;
}

std::string latency_probe_base_url(const state::BridgeState& state) {
  return "http://" + latency_settings(state).controller;
}

}  // namespace taloma::latency_probe
