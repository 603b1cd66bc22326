#pragma once

// The node latency channels: "nodeLatency:test" (delay tests of a few nodes through the running
// engine, or through the latency probe while no VPN runs) and "nodeLatency:uploadResults".

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"

namespace taloma::commands {

void register_latency_channels(ChannelTable& table);

// Reconciles the runtime status first, then measures through the running engine or the probe.
core::Result<nlohmann::json> test_node_latency(const ChannelCall& call);

// Checks the payload, then uploads its "latencies" and "tested_at" as received with source
// "manual": {"ok": true} whether or not a login was stored to send them with; the check's
// VALIDATION_ERROR or the credential store's error otherwise.
core::Result<nlohmann::json> upload_latency_results(const ChannelCall& call);

}  // namespace taloma::commands
