/*
 * Runs a delayed background task that measures the selected nodes and uploads the result.
 * spawn_connect_latency_report captures the connection generation and stores the task's handle;
 * run_connect_latency_report sleeps, checks that generation and hands over to report_after_delay,
 * which loads the selection, measures and uploads. Cancelling works in two ways, by aborting the
 * handle and by moving the generation on. The delay and the measuring function come from a
 * process-wide settings pointer guarded by one mutex, which a scoped object can swap.
 */
#include "latency_probe/connect_report.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "latency_probe/upload.hpp"
#include "rt/task.hpp"
#include "runtime_config/runtime_config.hpp"
#include "selection/selection.hpp"
#include "selection/settings.hpp"
#include "node_outbound/outbound.hpp"
#include "singbox/config.hpp"
#include "store/store_tasks.hpp"

namespace taloma::latency_probe {

using nlohmann::json;

namespace {

// A function-local static is built on first use, so it is ready even for callers that run during
// static initialisation.
std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}

// Returns the pointer itself by reference, so callers hold settings_mutex() while they read or
// assign it.
std::shared_ptr<const ConnectReportSettings>& installed_settings() {
  static std::shared_ptr<const ConnectReportSettings> settings = std::make_shared<const ConnectReportSettings>();
  return settings;
}

// The generation test catches a stop followed by a new start: runtimeActive is true again, but a
// report spawned under 7 now finds a higher number.
bool report_still_wanted(state::BridgeState& state, std::uint64_t generation) {
  return state.connectionGeneration.load() == generation && state.runtimeActive.load() && !state.quitting.load();
}

std::vector<std::string> selected_node_ids(const json& login_session, const selection::UserSelection& chosen,
                                           const selection::UserSettings& settings) {
  const json* package = singbox::find_selected_product(login_session, chosen.productSid);
  if (!package) return {};
  return node_outbound::filtered_node_tags(*package, settings.localNodesEnabled,
                                           selection::usage_region_text(settings.usageRegion));
}

core::Status report_after_delay(const std::shared_ptr<state::BridgeState>& state, std::uint64_t generation,
                                const ConnectReportSettings& report_settings) {
  auto cache = selection::store_cache_handle(state);
  auto login = store::load_login_cache_task(cache);
  if (!login) return std::unexpected(std::move(login.error()));
  if (!*login) return core::app_error("AUTH_REAUTH_REQUIRED", "Please login again to continue", json(nullptr));
  auto chosen = selection::load_selection_task(cache);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  auto settings = selection::load_user_settings_synced_task(*state, cache);
  if (!settings) return std::unexpected(std::move(settings.error()));

  const auto ids = selected_node_ids(**login, *chosen, *settings);
  if (ids.empty()) return {};
  auto config = runtime_config::runtime_app_config(*state);
  if (!config) return std::unexpected(std::move(config.error()));

  std::vector<json> results;
  if (report_settings.measure) results = report_settings.measure(ids, config->latencyTestUrl);
  // The measurement can last long enough for a reconnect, and its delays would then belong to the
  // previous connection.
  if (!report_still_wanted(*state, generation)) {
    log::info(log::module_target("runtime"), "[latency] Discarded connect latency report: connection changed mid-test");
    return {};
  }

  json latencies = json::object();
  for (const auto& result : results) {
    if (auto entry = parse_latency_entry(result)) latencies[entry->first] = std::move(entry->second);
  }
  if (latencies.empty()) return {};
  // Two reports may both get here; only the one that claims the flag uploads.
  if (state->connectLatencyReported.exchange(true)) return {};

  auto sent = upload_node_latency_report(state, latencies, json(core::now_unix_ms()), LatencyReportSource::Connect);
  // This report won the claim above, so it alone may undo it; leaving it set would make later
  // spawns return early.
  if (!sent || !*sent) state->connectLatencyReported.store(false);
  if (!sent) return std::unexpected(std::move(sent.error()));
  return {};
}

}  // namespace

// The copied shared_ptr keeps a running report's settings alive when another thread installs new
// ones.
std::shared_ptr<const ConnectReportSettings> connect_report_settings() {
  std::lock_guard lock(settings_mutex());
  return installed_settings();
}

void set_connect_report_settings(std::shared_ptr<const ConnectReportSettings> settings) {
  if (!settings) settings = std::make_shared<const ConnectReportSettings>();
  std::lock_guard lock(settings_mutex());
  installed_settings() = std::move(settings);
}

// previous_ is filled before the body installs the new settings; nested scopes must end in reverse
// order to restore the right ones.
ScopedConnectReportSettings::ScopedConnectReportSettings(ConnectReportSettings settings)
    : previous_(connect_report_settings()) {
  set_connect_report_settings(std::make_shared<const ConnectReportSettings>(std::move(settings)));
}

ScopedConnectReportSettings::~ScopedConnectReportSettings() { set_connect_report_settings(std::move(previous_)); }

void spawn_connect_latency_report(const std::shared_ptr<state::BridgeState>& state) {
  if (!state) return;
  if (!state->runtimeActive.load() || state->connectLatencyReported.load()) return;
  const std::uint64_t generation = state->connectionGeneration.load();
  rt::TaskHandle task =
      rt::spawn([state, generation] { run_connect_latency_report(state, generation); }, "connect-latency-report");
  // Swapped under the lock but aborted after it, so abort() never runs with the slot held.
  std::optional<rt::TaskHandle> replaced;
  {
    auto slot = state::lock_connect_latency_report_task(*state);
    replaced = std::exchange(*slot, std::move(task));
  }
  if (replaced) replaced->abort();
}

void cancel_connect_latency_report(state::BridgeState& state) {
  // Raised before the slot is read: a spawn that has taken its generation but not yet stored its
  // handle cannot be aborted here, and its task stops at the next generation check instead.
  state.connectionGeneration.fetch_add(1);
  std::optional<rt::TaskHandle> taken;
  {
    auto slot = state::lock_connect_latency_report_task(state);
    taken = std::exchange(*slot, std::nullopt);
  }
  if (taken) taken->abort();
}

void run_connect_latency_report(const std::shared_ptr<state::BridgeState>& state, std::uint64_t generation) {
  if (!state) return;
  const auto settings = connect_report_settings();
  if (!rt::sleep_ms(settings->delay_ms)) return;
  if (!report_still_wanted(*state, generation)) return;
  if (auto done = report_after_delay(state, generation, *settings); !done) {
    log::warn(log::module_target("runtime"), "[latency] Connect latency report failed: {}", done.error().code);
  }
}

}  // namespace taloma::latency_probe
