#pragma once

// Delay tests of proxy nodes through an engine's control interface, a few at a time.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "latency_probe/settings.hpp"
#include "state/bridge_state.hpp"

namespace taloma::latency_probe {

struct NodeLatencyResult {
  std::string nodeId;
  std::optional<std::uint64_t> latencyMs;  // at least 1; none when the node gave no answer
  bool operator==(const NodeLatencyResult&) const = default;
};

// {"latencyMs": n or null, "nodeId": id}.
nlohmann::json node_latency_result_json(const NodeLatencyResult& result);
// {"results": [...]} in the given order.
nlohmann::json node_latency_results_json(const std::vector<NodeLatencyResult>& results);

// The strings of an array, trimmed of Unicode white space, blank ones and other elements
// dropped, de-duplicated and in byte order. Anything but an array gives nothing.
std::vector<std::string> parse_node_ids(const nlohmann::json& value);

// Every trimmed, non-blank "id" text of every node object of every package object of the
// login session's "packages"; other shapes contribute nothing.
std::set<std::string> collect_package_node_ids(const nlohmann::json& login_session);

// One delay test with the settings' time-out, or none without a request when not measurable.
// Never fails.
NodeLatencyResult measure_node_latency(const LatencySettings& settings, const http::Client& client,
                                       std::string_view base_url, std::string_view node_id, std::string_view test_url,
                                       bool measurable);

using MeasurableRule = std::function<bool(const std::string& node_id)>;

// Chunks of the settings' size, each chunk's tests running together as tasks and awaited in id
// order; the next chunk starts when the whole chunk has ended. A task that ended abnormally
// leaves no item.
std::vector<NodeLatencyResult> measure_node_latencies(const LatencySettings& settings, const http::Client& client,
                                                      std::string_view base_url, const std::vector<std::string>& ids,
                                                      std::string_view test_url, const MeasurableRule& measurable);

// measure_node_latencies with the state's settings through the running engine
// (control_api::clash_api_base_url), every id measurable, as {"latencyMs", "nodeId"} objects. Its
// requests go through one plain-HTTP client of its own, built on first use; when that cannot be
// built nothing is measured.
std::vector<nlohmann::json> measure_running_engine(const state::BridgeState& state, const std::vector<std::string>& ids,
                                                   const std::string& test_url);

}  // namespace taloma::latency_probe
