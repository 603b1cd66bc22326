#pragma once

// The node latency channels: "nodeLatency:uploadResults".

#include "commands/dispatcher.hpp"

namespace taloma::commands {

void register_latency_channels(ChannelTable& table);

// Checks the payload, then uploads its "latencies" and "tested_at" as received with source
// "manual": {"ok": true} whether or not a login was stored to send them with; the check's
// VALIDATION_ERROR or the credential store's error otherwise.
core::Result<nlohmann::json> upload_latency_results(const ChannelCall& call);

}  // namespace taloma::commands
