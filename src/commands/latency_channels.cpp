/*
 * Runs latency tests by one of two routes and forwards finished results for upload.
 * test_node_latency needs a stored login, then lets runtimeActive choose: when set, it measures
 * against the control API's base URL; otherwise it acquires the latency probe under a new
 * generation number and measures against the probe's URL. Both routes share measure_node_latencies
 * and one JSON form. The idle stop is given the same generation as the acquire it follows.
 */
#include "commands/latency_channels.hpp"

#include <memory>
#include <utility>

#include "control_api/client.hpp"
#include "latency_probe/measure.hpp"
#include "latency_probe/probe.hpp"
#include "latency_probe/settings.hpp"
#include "latency_probe/upload.hpp"
#include "runtime/vpn_operations.hpp"
#include "runtime_config/runtime_config.hpp"
#include "selection/selection.hpp"
#include "store/store_tasks.hpp"

namespace taloma::commands {

using nlohmann::json;

namespace {

// Runs the probe's idle stop when the test ends, whichever way it ends.
class IdleStopOnExit {
 public:
  IdleStopOnExit(std::shared_ptr<state::BridgeState> state, std::uint64_t generation)
      : state_(std::move(state)), generation_(generation) {}
  // A copy would spawn a second idle stop for the same generation.
  IdleStopOnExit(const IdleStopOnExit&) = delete;
  IdleStopOnExit& operator=(const IdleStopOnExit&) = delete;
  ~IdleStopOnExit() { latency_probe::spawn_latency_probe_idle_stop(std::move(state_), generation_); }

 private:
  std::shared_ptr<state::BridgeState> state_;
  std::uint64_t generation_;
};

}  // namespace

core::Result<json> test_node_latency(const ChannelCall& call) {
  const json none;
  // Binds by reference without copying, which is why `none` is a named object that lives as long
  // as node_ids. A payload that is not an object, or has no such key, reaches the parser as null;
  // operator[] is applied only once the key is known to exist.
  const json& node_ids = call.payload.is_object() && call.payload.contains("nodeIds") ? call.payload["nodeIds"] : none;
  const std::vector<std::string> ids = latency_probe::parse_node_ids(node_ids);

  auto state = shared_state(call);
  auto cache = selection::store_cache_handle(state);
  auto login = store::load_login_cache_task(cache);
  if (!login) return std::unexpected(std::move(login.error()));
  // Two layers: the outer result fails when the store cannot be read and keeps its own error,
  // while an empty inner value means nobody is logged in.
  if (!*login) return core::app_error("AUTH_REAUTH_REQUIRED", "Please login again to continue");

  // runtimeActive is brought in line with what really runs before it is read (the body of
  // "vpn:getStatus", its outcome dropped). A call on a state the application does not manage has
  // no runtime to look at.
  if (auto managed = call.app.try_state<state::BridgeState>(); managed && managed.get() == &call.state) {
    (void)runtime::runtime_status_snapshot(*managed, call.shared_client);
  }

  if (call.state.runtimeActive.load()) {
    auto config = runtime_config::runtime_app_config(call.state);
    if (!config) return std::unexpected(std::move(config.error()));
    // On this route an id outside the login's packages fails the predicate. The probe route
    // accepts each id and uses the login for the acquire instead.
    const auto known = latency_probe::collect_package_node_ids(**login);
    auto results = latency_probe::measure_node_latencies(
        latency_probe::latency_settings(call.state), call.shared_client, control_api::clash_api_base_url(), ids,
        config->latencyTestUrl, [&known](const std::string& id) { return known.contains(id); });
    return latency_probe::node_latency_results_json(results);
  }

  auto selection = selection::load_selection_task(cache);
  if (!selection) return std::unexpected(std::move(selection.error()));
  // Nothing to measure, so no generation is used up and the probe is not acquired. A selection
  // that fails to load is still reported first.
  if (ids.empty()) return latency_probe::node_latency_results_json({});

  // fetch_add returns the value before the addition, hence the + 1: with the counter at 4 this
  // call gets 5 and the next one 6, even when two run at once.
  const std::uint64_t generation = call.state.latencyProbeGeneration.fetch_add(1) + 1;
  // Comes before the guard is built, so a failed acquire returns without spawning an idle stop.
  if (auto acquired = latency_probe::acquire_latency_probe(call.state, **login, selection->productSid, generation);
      !acquired) {
    return std::unexpected(std::move(acquired.error()));
  }
  // From here on the probe is ours to leave to its idle stop, also when the test fails.
  IdleStopOnExit idle_stop(state, generation);
  auto config = runtime_config::runtime_app_config(call.state);
  if (!config) return std::unexpected(std::move(config.error()));
  auto results = latency_probe::measure_node_latencies(latency_probe::latency_settings(call.state), call.shared_client,
                                                       latency_probe::latency_probe_base_url(call.state), ids,
                                                       config->latencyTestUrl, [](const std::string&) { return true; });
  return latency_probe::node_latency_results_json(results);
}

core::Result<json> upload_latency_results(const ChannelCall& call) {
  // Has to pass before the at() calls below, which throw when a key is missing.
  if (auto valid = latency_probe::validate_latency_upload(call.payload); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  auto sent = latency_probe::upload_node_latency_report(shared_state(call), call.payload.at("latencies"),
                                                        call.payload.at("tested_at"),
                                                        latency_probe::LatencyReportSource::Manual);
  if (!sent) return std::unexpected(std::move(sent.error()));
  return json{{"ok", true}};
}

void register_latency_channels(ChannelTable& table) {
  table.add("nodeLatency:test", test_node_latency);
  table.add("nodeLatency:uploadResults", upload_latency_results);
}

}  // namespace taloma::commands
