/*
 * Answers the app channels from the remote API, the local store and the runtime configuration. The
 * version and announcement readers fetch a data object, check the fields they depend on and
 * rebuild the reply under camelCase keys, so a malformed answer becomes an error instead of
 * reaching the page. Announcements take two calls that meet in the store: one reports how often an
 * id was shown, the other marks it shown and returns the count.
 */
#include "commands/app_service_channels.hpp"

#include <cmath>
#include <memory>

#include "api/avatar.hpp"
#include "api/client.hpp"
#include "commands/envelope.hpp"
#include "core/json_util.hpp"
#include "core/url/url.hpp"
#include "runtime_config/runtime_config.hpp"
#include "store/store_tasks.hpp"

namespace taloma::commands {

using nlohmann::json;

namespace {

constexpr std::string_view kCurrentVersion = "1.1.0";
constexpr std::string_view kVersionAction = "getversioncontrol";
constexpr std::string_view kAnnouncementAction = "getclientannouncement";

// The handle pairs the state's pointer with the address of its storeCache member, as an aliasing
// shared_ptr does: it refers to the cache but counts the whole state. When shared_state gives a
// handle that owns nothing, this one owns nothing either, and the state has to outlive its users.
store::StoreCacheHandle store_cache(const ChannelCall& call) {
  auto state = shared_state(call);
  return store::StoreCacheHandle(state, &state->storeCache);
}

core::Result<json> ensure_runtime_config_ready(const ChannelCall& call) {
  return runtime_config::ensure_runtime_config_ready(shared_state(call), call.shared_client);
}

core::Result<json> get_version_control(const ChannelCall& call) {
  auto data =
      api::call_api_for_data(shared_state(call), kVersionAction, "Version control response is missing data object");
  if (!data) return std::unexpected(data.error());
  auto min_version = api::version_control_field(*data, "min_version");
  if (!min_version) return std::unexpected(min_version.error());
  auto latest_version = api::version_control_field(*data, "latest_version");
  if (!latest_version) return std::unexpected(latest_version.error());
  auto download_url = api::version_control_field(*data, "download_url");
  if (!download_url) return std::unexpected(download_url.error());
  // The reply carries the validator's result, not the raw text. The validator's own error is
  // replaced by one naming the action, because the fault lies in the service's answer and not in
  // the page's request.
  auto url = url::validate_https_url(*download_url);
  if (!url) return std::unexpected(api::api_invalid_response("Version control download_url is invalid", kVersionAction));
  return json{{"currentVersion", kCurrentVersion},
              {"minVersion", std::move(*min_version)},
              {"latestVersion", std::move(*latest_version)},
              {"downloadUrl", std::move(*url)}};
}

// Absent, null and mistyped entries all become null, so one bad language drops out alone instead
// of failing the whole announcement.
json text_or_null(const json& message, std::string_view key) {
  auto value = core::json_get(message, key);
  if (value != nullptr && value->is_string()) return *value;
  return nullptr;
}

core::Result<json> get_client_announcement(const ChannelCall& call) {
  auto data = api::call_api_for_data(shared_state(call), kAnnouncementAction,
                                     "Client announcement response is missing data object");
  if (!data) return std::unexpected(data.error());
  auto id = core::json_get(*data, "id");
  if (id == nullptr || !id->is_string()) {
    return std::unexpected(api::api_invalid_response("Client announcement response is missing id", kAnnouncementAction));
  }
  auto message = core::json_get(*data, "message");
  if (message == nullptr || !message->is_object()) {
    return std::unexpected(
        api::api_invalid_response("Client announcement response is missing message object", kAnnouncementAction));
  }
  json texts{{"chinese", text_or_null(*message, "chinese")},
             {"english", text_or_null(*message, "english")},
             {"russian", text_or_null(*message, "russian")}};
  // One text is enough: {"english": "Hi"} passes with the other two null. The test is for null, so
  // an empty string counts as a text.
  if (texts["chinese"].is_null() && texts["english"].is_null() && texts["russian"].is_null()) {
    return std::unexpected(api::api_invalid_response("Client announcement response does not include any message text",
                                                     kAnnouncementAction));
  }
  // This read gives a plain number rather than a Result, with 0 passed as the fallback, so
  // notify_times is not a required field the way id and message are.
  const std::uint64_t notify_times = core::json_u64_lenient(core::json_get(*data, "notify_times"), 0);

  // The store is read only after the service's answer has passed its checks, so a rejected
  // announcement costs no store access.
  auto counts = store::load_announcement_counts_task(store_cache(call));
  if (!counts) return std::unexpected(counts.error());
  // Counts are kept under the trimmed id, so that is the key to look up; the reply keeps the id
  // as the service sent it.
  const std::string& raw_id = id->get_ref<const std::string&>();
  auto found = counts->find(std::string(core::trim_unicode(raw_id)));
  // An id without an entry has not been counted yet and is reported as shown 0 times.
  const std::uint64_t shown_times = found == counts->end() ? 0 : found->second;
  return json{{"id", raw_id}, {"message", std::move(texts)}, {"notifyTimes", notify_times}, {"shownTimes", shown_times}};
}

core::Result<json> mark_client_announcement_shown(const ChannelCall& call) {
  // Only the outcome of this check matters; the fields are then looked up in call.payload itself.
  auto payload = require_payload_object(call.payload);
  if (!payload) return std::unexpected(payload.error());
  auto id = core::json_get(call.payload, "id");
  if (id == nullptr || !id->is_string()) return core::app_error("VALIDATION_ERROR", "id must be a non-empty string");
  auto shown = store::mark_announcement_shown_task(store_cache(call), id->get<std::string>());
  if (!shown) return std::unexpected(shown.error());
  return json{{"shownTimes", *shown}};
}

core::Result<json> get_avatar(const ChannelCall& call) {
  auto payload = require_payload_object(call.payload);
  if (!payload) return std::unexpected(payload.error());
  auto email = core::json_get(call.payload, "email");
  if (email != nullptr && !email->is_null() && !email->is_string()) {
    return core::app_error("VALIDATION_ERROR", "email must be a string or null");
  }
  auto size = core::json_get(call.payload, "size");
  // Unlike email, a size that is present may not be null. The type test has to come first, since
  // get<double>() throws on a value such as a string.
  if (size != nullptr && !(size->is_number() && std::isfinite(size->get<double>()))) {
    return core::app_error("VALIDATION_ERROR", "size must be a finite number");
  }
  // Both lookups are passed on as found, so an absent field stays distinguishable from one that
  // was sent.
  return api::get_avatar(call.state, call.shared_client, email, size);
}

}  // namespace

void register_app_service_channels(ChannelTable& table) {
  table.add("app:ensureRuntimeConfigReady", ensure_runtime_config_ready);
  table.add("app:getVersionControl", get_version_control);
  table.add("app:getClientAnnouncement", get_client_announcement);
  table.add("app:markClientAnnouncementShown", mark_client_announcement_shown);
  table.add("app:getAvatar", get_avatar);
}

}  // namespace taloma::commands
