/*
 * Works out a plan of selector and outbound pairs from the cached login, the stored settings and
 * the reconciled selection, then sends one PUT per pair. The first error ends the run, so later
 * selectors keep their previous outbound. Two entry points wrap this: one waits for readiness
 * after a start and retries, the other tries once after a change, and neither returns the error to
 * its caller. Each retry is a complete new run, so inputs that changed in between are picked up.
 */
#include "control_api/selectors.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/json_util.hpp"
#include "core/log.hpp"
#include "http/form.hpp"
#include "rt/task.hpp"
#include "selection/selection.hpp"
#include "selection/settings.hpp"
#include "node_outbound/outbound.hpp"
#include "singbox/config.hpp"
#include "store/store_tasks.hpp"
#include "vpn_status/status.hpp"

namespace taloma::control_api {

using nlohmann::json;

namespace {

const std::string kRuntimeTarget = log::module_target("runtime");
const std::string kVpnProcessTarget = log::module_target("vpn_process");

// The selected node when it is one of the tags (trimmed, exact), else the first tag.
std::optional<std::string> chosen_node(const std::vector<std::string>& tags, const std::optional<std::string>& wanted) {
  if (tags.empty()) return std::nullopt;
  // With tags "a" and "b", a wanted " b " gives "b", while "B", a blank text or a vanished node
  // gives "a".
  if (wanted) {
    const auto trimmed = core::trim_unicode(*wanted);
    for (const auto& tag : tags) {
      if (!trimmed.empty() && tag == trimmed) return tag;
    }
  }
  return tags.front();
}

core::Status switch_selector(const http::Client& client, std::string_view selector, const std::string& outbound) {
  ControlApiRequest request{client};
  request.method = "PUT";
  request.target = "/proxies/" + http::percent_encode_path_segment(selector);
  request.body = json{{"name", outbound}};
  request.timeout_ms = kSelectorPutTimeoutMs;
  auto response = clash_api_send(request);
  // No answer came at all: the request's code and message are kept, and its own details move one
  // level down, as null when it had none.
  if (!response) {
    auto error = std::move(response.error());
    json details = {{"selectorTag", selector},
                    {"outboundTag", outbound},
                    {"details", error.details ? *error.details : json(nullptr)}};
    return core::app_error(error.code, error.message, std::move(details));
  }
  const long status = response->status();
  if (status >= 200 && status < 300) return {};
  // An unreadable body is reported as empty text, so the status still reaches the caller.
  auto body = read_text_body(*response);
  return core::app_error("SINGBOX_SELECTOR_RESPONSE_ERROR", "sing-box selector update failed",
                         json{{"selectorTag", selector},
                              {"outboundTag", outbound},
                              {"status", status},
                              {"body", body ? *body : std::string()}});
}

}  // namespace

std::vector<json> clone_json_array(const json* value) {
  // Accepts null, so the result of a failed key lookup can be passed straight in.
  if (!value || !value->is_array()) return {};
  return std::vector<json>(value->begin(), value->end());
}

core::Status sync_selectors(const std::shared_ptr<state::BridgeState>& shared, const http::Client& client,
                            std::string_view label) {
  if (!shared->runtimeActive.load()) return {};

  auto cache = selection::store_cache_handle(shared);
  auto session = store::load_login_cache_task(cache);
  if (!session) return std::unexpected(std::move(session.error()));
  // Two layers: the outer result says whether the load worked, the inner one whether a login
  // exists. Only a failed load is an error.
  if (!*session) {
    log::warn(kRuntimeTarget, "[sing-box] Skip selector switch after {}: no login cache", label);
    return {};
  }
  auto settings = selection::load_user_settings_task(cache);
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto chosen_selection = selection::reconcile_selection(shared);
  if (!chosen_selection) return std::unexpected(std::move(chosen_selection.error()));
  const auto& picked = chosen_selection->first;

  // Parentheses matter: with braces, nlohmann::json would wrap the list in another array. The
  // value has a name because `product` is looked up in it and used afterwards.
  const json packages(clone_json_array(core::json_get(**session, "packages")));
  const json* product = node_outbound::find_product_by_sid(packages, picked.productSid);
  // A selection that matches no product yields no tags, hence no node, and the plan is still built
  // and sent without one.
  const auto tags = product ? node_outbound::filtered_node_tags(*product, settings->localNodesEnabled,
                                                                selection::usage_region_text(settings->usageRegion))
                            : std::vector<std::string>{};
  const auto node = chosen_node(tags, picked.nodeId);
  // The view borrows the text of `node`, which therefore has to stay alive while the plan is in
  // use.
  const auto plan = singbox::selector_defaults_for_mode(
      picked.modeKey, node ? std::optional<std::string_view>(*node) : std::nullopt, std::nullopt,
      settings->adBlockPrimaryEnabled, settings->privacyProtectionEnabled);
  for (const auto& pair : plan) {
    if (auto switched = switch_selector(client, pair.selector, pair.outbound); !switched) return switched;
  }
  return {};
}

void post_start_selector_sync(const std::shared_ptr<state::BridgeState>& state, const http::Client& client,
                              const SelectorRetry& retry) {
  if (auto ready = wait_clash_api_ready(client, clash_api_base_url(), "sing-box", retry.ready); !ready) {
    log::warn(kVpnProcessTarget, "[sing-box] Control API did not become ready after process start: {}",
              core::debug_string(ready.error()));
    return;
  }
  std::optional<core::AppError> last;
  // The defaults give 10 runs with 9 pauses of 300 ms, so 2.7 seconds of waiting besides the
  // requests themselves.
  for (std::uint32_t attempt = 1; attempt <= retry.attempts; ++attempt) {
    auto synced = sync_selectors(state, client, "vpn:start");
    if (synced) return;
    last = std::move(synced.error());
    // A sleep that reports false ends the task quietly, with no warning and no status change.
    if (attempt < retry.attempts && !rt::sleep_ms(retry.pause_ms)) return;
  }
  // "None" appears only when `retry.attempts` is 0 and the loop never ran.
  log::warn(kVpnProcessTarget, "[sing-box] Failed to sync selectors after process start: {}",
            last ? fmt::format("Some({})", core::debug_string(*last)) : std::string("None"));
  // Still connected, since the control interface answered the readiness check; the detail alone
  // tells of the failed switch.
  vpn_status::emit_vpn_status(*state, state::VpnState::Connected, "SELECTOR_SYNC_FAILED");
}

void sync_runtime_selectors(const std::shared_ptr<state::BridgeState>& state, const http::Client& client,
                            std::string_view label) {
  if (auto synced = sync_selectors(state, client, label); !synced) {
    log::warn(kRuntimeTarget, "[sing-box] Failed to apply runtime selector switch after {}: {}", label,
              core::debug_string(synced.error()));
  }
}

}  // namespace taloma::control_api
