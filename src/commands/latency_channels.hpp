#pragma once

// The node latency channels: "nodeLatency:test" (delay tests of a few nodes through the running
// engine, or through the latency probe while no VPN runs) and "nodeLatency:uploadResults".

#include <functional>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"

namespace taloma::commands {

void register_latency_channels(ChannelTable& table);

// Brings runtimeActive in line with what really runs before a test reads it (the body of
// "vpn:getStatus", its outcome dropped). Stands in for the VPN runtime's status snapshot until it
// is installed here; the default leaves the flag as it is. Empty restores the default.
using RuntimeStatusRefresh = std::function<void(const shell::AppHandle& app, const http::Client& shared_client)>;
void set_latency_runtime_status_refresh(RuntimeStatusRefresh refresh);

core::Result<nlohmann::json> test_node_latency(const ChannelCall& call);

// Checks the payload, then uploads its "latencies" and "tested_at" as received with source
// "manual": {"ok": true} whether or not a login was stored to send them with; the check's
// VALIDATION_ERROR or the credential store's error otherwise.
core::Result<nlohmann::json> upload_latency_results(const ChannelCall& call);

}  // namespace taloma::commands
