#include "commands/latency_channels.hpp"

#include "latency_probe/upload.hpp"
#include "selection/selection.hpp"

namespace taloma::commands {

using nlohmann::json;

core::Result<json> upload_latency_results(const ChannelCall& call) {
  if (auto valid = latency_probe::validate_latency_upload(call.payload); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  auto sent = latency_probe::upload_node_latency_report(selection::state_handle(call.app, call.state),
                                                        call.payload.at("latencies"), call.payload.at("tested_at"),
                                                        latency_probe::LatencyReportSource::Manual);
  if (!sent) return std::unexpected(std::move(sent.error()));
  return json{{"ok", true}};
}

void register_latency_channels(ChannelTable& table) {
  table.add("nodeLatency:uploadResults", upload_latency_results);
}

}  // namespace taloma::commands
