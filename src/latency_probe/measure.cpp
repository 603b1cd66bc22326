/*
 * Collects node ids from JSON and times nodes through a control interface. measure_node_latency
 * handles one node; measure_node_latencies spreads a list over tasks, one chunk at a time, and
 * gathers the answers through shared slots; measure_running_engine feeds it the state's settings
 * and turns the results into JSON. A node that gave no answer stays in the output with an empty
 * latency, whereas a task that did not complete is left out.
 */
#include "latency_probe/measure.hpp"

#include <algorithm>
#include <memory>

#include "control_api/client.hpp"
#include "core/json_util.hpp"
#include "latency_probe/settings.hpp"
#include "rt/task.hpp"

namespace taloma::latency_probe {

using nlohmann::json;

json node_latency_result_json(const NodeLatencyResult& result) {
  return json{{"latencyMs", result.latencyMs ? json(*result.latencyMs) : json(nullptr)}, {"nodeId", result.nodeId}};
}

json node_latency_results_json(const std::vector<NodeLatencyResult>& results) {
  json items = json::array();
  for (const auto& r : results) items.push_back(node_latency_result_json(r));
  return json{{"results", std::move(items)}};
}

std::vector<std::string> parse_node_ids(const json& value) {
  std::vector<std::string> ids;
  if (!value.is_array()) return ids;
  for (const auto& element : value) {
    if (!element.is_string()) continue;
    const auto trimmed = core::trim_unicode(element.get_ref<const std::string&>());
    if (!trimmed.empty()) ids.emplace_back(trimmed);
  }
  // unique() drops only adjacent equals, so the sort must come first: ["b", " a", "b"] trims to b,
  // a, b, sorts to a, b, b and ends as a, b.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The type at each level is checked before it is used, so one malformed package or node is skipped
// without losing the others.
std::set<std::string> collect_package_node_ids(const json& login_session) {
  std::set<std::string> ids;
  if (!login_session.is_object()) return ids;
  const auto packages = login_session.find("packages");
  if (packages == login_session.end() || !packages->is_array()) return ids;
  for (const auto& package : *packages) {
    if (!package.is_object()) continue;
    const auto nodes = package.find("node");
    if (nodes == package.end() || !nodes->is_array()) continue;
    for (const auto& node : *nodes) {
      if (!node.is_object()) continue;
      const auto id = node.find("id");
      if (id == node.end() || !id->is_string()) continue;
      const auto trimmed = core::trim_unicode(id->get_ref<const std::string&>());
      if (!trimmed.empty()) ids.emplace(trimmed);
    }
  }
  return ids;
}

NodeLatencyResult measure_node_latency(const LatencySettings& settings, const http::Client& client,
                                       std::string_view base_url, std::string_view node_id, std::string_view test_url,
                                       bool measurable) {
  NodeLatencyResult result{std::string(node_id), std::nullopt};
  if (measurable) {
    result.latencyMs = control_api::proxy_delay(client, base_url, node_id, test_url, settings.test_timeout_ms);
  }
  return result;
}

std::vector<NodeLatencyResult> measure_node_latencies(const LatencySettings& settings, const http::Client& client,
                                                      std::string_view base_url, const std::vector<std::string>& ids,
                                                      std::string_view test_url, const MeasurableRule& measurable) {
  // A chunk of 0 would keep start from advancing and loop forever. With 5 ids and a chunk of 2 the
  // ranges are [0,2), [2,4) and [4,5).
  const std::size_t chunk = std::max<std::size_t>(1, settings.chunk);
  std::vector<NodeLatencyResult> results;
  results.reserve(ids.size());
  for (std::size_t start = 0; start < ids.size(); start += chunk) {
    const std::size_t end = std::min(ids.size(), start + chunk);
    struct Pending {
      rt::TaskHandle task;
      // Shared with the task, so its write stays valid whatever happens to this frame; empty until
      // the measurement has finished.
      std::shared_ptr<std::optional<NodeLatencyResult>> slot;
    };
    std::vector<Pending> pending;
    for (std::size_t i = start; i < end; ++i) {
      auto slot = std::make_shared<std::optional<NodeLatencyResult>>();
      // Views are copied into strings the task owns, and measurable runs here on the calling
      // thread, before the spawn; an empty rule counts as true.
      auto task = rt::spawn(
          [slot, settings, client, base = std::string(base_url), id = ids[i], url = std::string(test_url),
           flag = measurable ? measurable(ids[i]) : true] {
            *slot = measure_node_latency(settings, client, base, id, url, flag);
          },
          "measure_node_latency");
      pending.push_back({std::move(task), std::move(slot)});
    }
    for (auto& p : pending) {
      p.task.wait();
      // A skipped task makes results shorter than ids, so match them by nodeId, not by position.
      if (p.task.outcome() == rt::TaskOutcome::Completed && *p.slot) results.push_back(std::move(**p.slot));
    }
  }
  return results;
}

std::vector<json> measure_running_engine(const state::BridgeState& state, const std::vector<std::string>& ids,
                                         const std::string& test_url) {
  // Initialised once, even with concurrent first callers; an empty result is kept for the life of
  // the process as well.
  static const std::optional<http::Client> client = [] {
    auto built = http::build_shared_client();
    return built ? std::optional<http::Client>(std::move(*built)) : std::nullopt;
  }();
  std::vector<json> out;
  if (!client) return out;
  for (const auto& r : measure_node_latencies(latency_settings(state), *client, control_api::clash_api_base_url(), ids,
                                              test_url, [](const std::string&) { return true; })) {
    out.push_back(node_latency_result_json(r));
  }
  return out;
}

}  // namespace taloma::latency_probe
