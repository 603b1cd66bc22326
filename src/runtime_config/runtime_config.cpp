/*
 * Gives the process one configuration record to run on and keeps a sealed cache file beside it.
 * ensure_runtime_config_ready is the filling path: it answers from the slot if it can, else takes
 * the cached record, else walks the mirrors, then stores the record and starts the arrival work.
 * fetch_remote_app_config is the refresh path and ends at the cache file, so a running process
 * keeps the record it began with. Mirror and cache documents both go through
 * parse_remote_app_config, so neither path yields a record that broke a rule.
 */
#include "runtime_config/runtime_config.hpp"

#include "core/environment.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "core/url/url.hpp"
#include "crypto/app_data.hpp"
#include "rt/store_task.hpp"
#include "rt/locks.hpp"
#include "store/documents.hpp"
#include "store/store_tasks.hpp"

namespace taloma::runtime_config {

using nlohmann::json;

namespace {

constexpr std::string_view kReadCode = "REMOTE_APP_CONFIG_READ_FAILED";
constexpr std::string_view kInvalidCode = "REMOTE_APP_CONFIG_INVALID_JSON";

std::string log_target() { return log::module_target("runtime_config"); }

}  // namespace

// Copies the record while the read guard is still held, so the caller owns its copy and a later
// store cannot change it.
core::Result<RemoteAppConfig> runtime_app_config(state::BridgeState& state) {
  auto locked = state.runtimeAppConfig.read();
  if (locked.poisoned) return std::unexpected(rt::bridge_state_lock_error(state::kRuntimeAppConfigLabel));
  const auto& slot = *locked.guard;
  if (!slot) return core::app_error("RUNTIME_CONFIG_NOT_READY", "Remote app configuration has not been fetched yet");
  return *slot;
}

core::Status store_runtime_app_config(state::BridgeState& state, RemoteAppConfig config) {
  // Building the shared record before locking leaves only a pointer exchange inside the write
  // section.
  auto next = std::make_shared<const RemoteAppConfig>(std::move(config));
  std::shared_ptr<const RemoteAppConfig> previous;
  {
    auto locked = state.runtimeAppConfig.write();
    if (locked.poisoned) return std::unexpected(rt::bridge_state_lock_error(state::kRuntimeAppConfigLabel));
    previous = std::exchange(*locked.guard, std::move(next));
  }
  return {};  // the old record is released outside the lock
}

std::optional<RemoteAppConfig> load_cached_remote_app_config() {
  auto path = crypto::app_data_path(store::kRemoteAppConfigCacheFile);
  if (!path) return std::nullopt;
  auto document = store::read_sealed_json_file(*path, kReadCode, kInvalidCode);
  // The outer test catches a failed read, the inner one a read that brought no document; both end
  // as none.
  if (!document || !*document) return std::nullopt;
  return parse_remote_app_config(**document);
}

std::optional<RemoteAppConfig> load_cached_remote_config_job() { return load_cached_remote_app_config(); }

core::Result<std::optional<RemoteAppConfig>> load_cached_remote_config_task() {
  return rt::run_store_task<std::optional<RemoteAppConfig>>(
      []() -> core::Result<std::optional<RemoteAppConfig>> { return load_cached_remote_config_job(); });
}

core::Status write_remote_app_config_cache_job(const json& document) {
  auto path = crypto::app_data_path(store::kRemoteAppConfigCacheFile);
  if (!path) return std::unexpected(path.error());
  auto current = store::read_sealed_json_file(*path, kReadCode, kInvalidCode);
  // A cache that cannot be read falls through to the save instead of failing the job. Reordered
  // keys cause no write, while a 1 that became 1.0 does.
  if (current && *current && json_structurally_equal(**current, document)) return {};
  return store::save_remote_app_config_cache(document);
}

core::Status write_remote_app_config_cache_task(json document) {
  // The closure owns the document, so the job does not depend on the caller's copy.
  return rt::run_store_task<void>(
      [document = std::move(document)] { return write_remote_app_config_cache_job(document); });
}

std::optional<json> fetch_remote_app_config_mirror(const http::Client& client, const std::string& url,
                                                   std::chrono::milliseconds timeout) {
  // A URL that fails validation costs only this mirror, and no request is sent for it.
  auto normalised = url::validate_https_url(url);
  if (!normalised) return std::nullopt;
  http::Request request;
  request.method = "GET";
  request.url = std::move(*normalised);
  request.timeout = timeout;
  auto response = client.send(std::move(request));
  if (!response) return std::nullopt;
  if (response->status() < 200 || response->status() > 299) return std::nullopt;
  auto body = response->read_all(core::kJsonAnswerMaxBytes);
  if (!body) return std::nullopt;
  auto document = core::read_json(*body, core::kJsonAnswerMaxBytes);
  if (!document || !document->is_object()) return std::nullopt;
  return std::move(*document);
}

std::optional<MirrorDocument> fetch_from_mirrors(const http::Client& client, std::span<const std::string> mirrors,
                                                 std::chrono::milliseconds timeout) {
  // The timeout is handed to each request anew: three silent mirrors at 10000 ms each can hold the
  // caller for about 30 seconds.
  for (const auto& mirror : mirrors) {
    auto document = fetch_remote_app_config_mirror(client, mirror, timeout);
    if (!document) continue;
    auto config = parse_remote_app_config(*document);
    // A well-formed object that breaks a configuration rule is passed over just like a mirror that
    // did not answer.
    if (!config) continue;
    return MirrorDocument{std::move(*document), std::move(*config)};
  }
  return std::nullopt;
}

void fetch_remote_app_config(const http::Client& client, std::chrono::milliseconds timeout) {
  const auto mirrors = core::environment().mirror_urls;
  auto fetched = fetch_from_mirrors(client, mirrors, timeout);
  if (!fetched) return;
  // The record only proved the document valid; the running configuration stays as it is.
  if (auto r = write_remote_app_config_cache_task(std::move(fetched->document)); !r) {
    log::warn(log_target(), "[app] Failed to cache remote app config: {}", core::debug_string(r.error()));
  }
}

core::Result<json> ensure_runtime_config_ready(const std::shared_ptr<state::BridgeState>& state,
                                               const http::Client& client, std::chrono::milliseconds timeout) {
  // Any slot error, not just the empty slot, leads on to loading. A filled slot returns here, so
  // the arrival work is not started again.
  if (auto current = runtime_app_config(*state)) return json{{"config", serialize_remote_app_config(*current)}};

  auto cached = load_cached_remote_config_task();
  // An error here means the job itself failed; a missing or unusable cache arrives as an empty
  // optional and leads to the mirrors.
  if (!cached) return std::unexpected(cached.error());
  std::optional<RemoteAppConfig> config = std::move(*cached);

  if (!config) {
    const auto mirrors = core::environment().mirror_urls;
    auto fetched = fetch_from_mirrors(client, mirrors, timeout);
    if (!fetched) {
      return core::app_error("REMOTE_APP_CONFIG_FETCH_FAILED",
                             "Failed to fetch the remote app configuration from any mirror");
    }
    // The reply does not depend on the cache: a failed write is only worth a warning.
    if (auto r = store::save_remote_config_cache_task(std::move(fetched->document)); !r) {
      log::warn(log_target(), "[app] Failed to persist remote app-config cache: {}", core::debug_string(r.error()));
    }
    config = std::move(fetched->config);
  }

  // Serialised before the next line moves the record into the slot; in the other order the reply
  // would be built from a moved-from record.
  json reply{{"config", serialize_remote_app_config(*config)}};
  if (auto r = store_runtime_app_config(*state, std::move(*config)); !r) return std::unexpected(r.error());
  // Comes after the store so that the started work finds the slot filled.
  if (auto arrival = state->provided<ConfigArrival>(); arrival && arrival->start) arrival->start(state, client);
  return reply;
}

}  // namespace taloma::runtime_config
