#pragma once

// The configuration of this run (the "runtimeAppConfig" slot), its sealed cache file, and the
// fetch from the three mirrors.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "http/client.hpp"
#include "runtime_config/record.hpp"
#include "state/bridge_state.hpp"

namespace taloma::runtime_config {

// A mirror that needs longer is abandoned for the next one.
inline constexpr std::chrono::milliseconds kMirrorFetchTimeout{10'000};

// A copy of the slot. Poisoned lock: WEVRA_BRIDGE_STATE_LOCK_FAILED {"state": "runtimeAppConfig"};
// empty slot: RUNTIME_CONFIG_NOT_READY.
core::Result<RemoteAppConfig> runtime_app_config(state::BridgeState& state);
// Replaces the slot's record; on a poisoned lock the slot keeps its old content.
core::Status store_runtime_app_config(state::BridgeState& state, RemoteAppConfig config);

// The record built from "remote-app-config-cache.json"; none on any failure, never an error.
std::optional<RemoteAppConfig> load_cached_remote_app_config();
std::optional<RemoteAppConfig> load_cached_remote_config_job();
// On the blocking pool; STORE_BLOCKING_TASK_FAILED when the job panicked.
core::Result<std::optional<RemoteAppConfig>> load_cached_remote_config_task();

// Rewrites the cache only when `document` differs structurally from what it holds (an unreadable
// or invalid cache counts as different).
core::Status write_remote_app_config_cache_job(const nlohmann::json& document);
core::Status write_remote_app_config_cache_task(nlohmann::json document);

// One GET of one mirror: the JSON object it answered, or nothing (never an error, never logged).
std::optional<nlohmann::json> fetch_remote_app_config_mirror(const http::Client& client, const std::string& url,
                                                             std::chrono::milliseconds timeout = kMirrorFetchTimeout);

struct MirrorDocument {
  nlohmann::json document;  // the object exactly as the mirror sent it
  RemoteAppConfig config;
};
// The mirrors one after another; the first document that parses ends the walk.
std::optional<MirrorDocument> fetch_from_mirrors(const http::Client& client, std::span<const std::string> mirrors,
                                                 std::chrono::milliseconds timeout = kMirrorFetchTimeout);

// The configuration refresh: walks the Environment's mirrors and rewrites the cache file when
// the document changed. Leaves the slot alone; a changed document counts from the next launch.
void fetch_remote_app_config(const http::Client& client, std::chrono::milliseconds timeout = kMirrorFetchTimeout);

// Starts the work that follows the arrival of a configuration and returns at once; what it
// starts holds `state`.
using BackgroundStarter = std::function<void(const std::shared_ptr<state::BridgeState>&, const http::Client&)>;

// Handed in with the shared state's provisions: what the arrival of a configuration starts (the
// application's start-up tasks). Without it nothing starts.
struct ConfigArrival {
  BackgroundStarter start;
};

// {"config": <record>} from the slot, else the cache, else the Environment's mirrors; when it
// had to load or fetch, the record is stored in the slot and the provided ConfigArrival starts.
core::Result<nlohmann::json> ensure_runtime_config_ready(const std::shared_ptr<state::BridgeState>& state,
                                                         const http::Client& client,
                                                         std::chrono::milliseconds timeout = kMirrorFetchTimeout);

}  // namespace taloma::runtime_config
