/*
 * Builds requests to the engine's control interface, sends them through one function that adds the
 * bearer secret, and turns the replies into totals, delays, readiness or a status record. A
 * response of whatever status counts as success at the sending level, so the code that uses one
 * tests for 2xx itself before it reads the body. Bodies pass through one size-limited reader. The
 * traffic record is the one piece of shared state assigned here; the health probe only reads state
 * and returns its verdict.
 */
#include "control_api/client.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "core/json_read.hpp"
#include "core/json_util.hpp"
#include "http/execute.hpp"
#include "http/form.hpp"
#include "rt/task.hpp"
#include "singbox/control_api_secret.hpp"
#include "vpn_process/active_runtime.hpp"

namespace taloma::control_api {

using nlohmann::json;

namespace {

const http::ErrorPair kTimeoutError{"SINGBOX_CONTROL_TIMEOUT", "Timed out while talking to sing-box control API"};
const http::ErrorPair kNetworkError{"SINGBOX_CONTROL_UNREACHABLE", "Cannot reach sing-box control API"};

bool is_success(long status) { return status >= 200 && status < 300; }

// Text and JSON readers both come through here, so one size limit holds for either; a failure is
// reduced to its text.
std::expected<std::string, std::string> read_bounded(http::Response& response) {
  auto body = response.read_all(kReplyMaxBytes);
  if (!body) return std::unexpected(std::move(body.error().text));
  return std::move(*body);
}

// json_u64_lenient, but "none" for what it would not accept.
std::optional<std::uint64_t> lenient_count(core::JsonRef value) {
  constexpr std::uint64_t kNone = ~std::uint64_t{0};
  // A rejected value comes back as the fallback, so the fallback has to be told apart from a real
  // number. An accepted 42 returns at once; a rejected value gives all ones here, then 0 from the
  // second call, and ends as none.
  const auto first = core::json_u64_lenient(value, kNone);
  if (first != kNone) return first;
  // The all-ones value itself is a real answer only when a second fallback agrees.
  if (core::json_u64_lenient(value, 0) == kNone) return kNone;
  return std::nullopt;
}

}  // namespace

std::string clash_api_base_url() {
  std::string base;
  // The override is taken with its own scheme; only the fallback gets one put in front. Targets
  // begin with "/", so a slash left at the end of the base would give "//version".
  if (auto url = singbox::non_empty_env_var(kClashApiUrlEnv.data())) base = std::move(*url);
  else base = "http://" + singbox::clash_api_external_controller();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

core::Result<http::Response> clash_api_request(const ControlApiRequest& request, std::string_view secret) {
  const std::string url = request.target_is_url ? request.target : clash_api_base_url() + request.target;
  http::Headers headers;
  if (request.body) headers.emplace_back("Content-Type", "application/json");
  headers.emplace_back("Authorization", "Bearer " + std::string(secret));
  return http::http_execute(request.client, request.method, url, headers, request.body, request.timeout_ms,
                            kTimeoutError, kNetworkError);
}

core::Result<http::Response> clash_api_send(const ControlApiRequest& request) {
  return clash_api_request(request, singbox::control_api_secret());
}

std::expected<json, std::string> read_json_body(http::Response& response) {
  auto text = read_bounded(response);
  if (!text) return std::unexpected(std::move(text.error()));
  core::JsonReadOptions options;
  options.max_bytes = kReplyMaxBytes;
  options.max_depth = kReplyMaxDepth;
  return core::read_json(*text, options);
}

std::expected<std::string, std::string> read_text_body(http::Response& response) {
  auto text = read_bounded(response);
  if (!text) return std::unexpected(std::move(text.error()));
  return core::utf8_lossy(*text);
}

core::Status wait_clash_api_ready(const http::Client& client, std::string_view base_url, std::string_view label,
                                  const ReadyWait& wait) {
  // Fetched once, so all attempts of this wait carry the same secret.
  const std::string secret = singbox::control_api_secret();
  ControlApiRequest request{client};
  request.target = std::string(base_url) + "/version";
  request.target_is_url = true;
  request.timeout_ms = wait.request_timeout_ms;
  std::uint32_t attempts = 0;
  // With the defaults, 60 attempts of at most 1500 ms and 59 pauses of 500 ms add up to about
  // 119.5 seconds. With zero attempts nothing is sent and the error reports 0.
  while (attempts < wait.attempts) {
    ++attempts;
    if (auto response = clash_api_request(request, secret); response && is_success(response->status())) return {};
    // A false result from the sleep ends the wait early; `attempts` then holds the tries really
    // made, so a stop during the third pause reports 3.
    if (attempts == wait.attempts || !rt::sleep_ms(wait.pause_ms)) break;
  }
  return core::app_error("SINGBOX_CONTROL_UNREACHABLE",
                         fmt::format("Cannot reach {} control API after process start", label),
                         json{{"attempts", attempts}});
}

std::uint64_t parse_traffic_totals(const json& reply, bool upload) {
  static constexpr std::string_view kUpload[] = {"uploadTotal", "upload_total", "up", "upload"};
  static constexpr std::string_view kDownload[] = {"downloadTotal", "download_total", "down", "download"};
  const auto& keys = upload ? kUpload : kDownload;
  const json* traffic = core::json_get(reply, "traffic");
  // The totals' names first, at the top and then under "traffic"; then the short names.
  const std::pair<const json*, std::string_view> order[] = {
      {&reply, keys[0]},  {&reply, keys[1]},  {traffic, keys[0]}, {traffic, keys[1]},
      {&reply, keys[2]},  {&reply, keys[3]},  {traffic, keys[2]}, {traffic, keys[3]},
  };
  // A long name under "traffic" beats a short one at the top: {"up": 5, "traffic": {"uploadTotal":
  // 900}} gives 900. A value that is no count moves the search on, while a 0 is a valid total and
  // ends it.
  for (const auto& [object, key] : order) {
    if (!object) continue;
    if (auto total = lenient_count(core::json_get(*object, key))) return *total;
  }
  return 0;
}

json traffic_snapshot(state::BridgeState& state, const http::Client& client) {
  // Taken before the request, so the reply and the stored record share one timestamp, that of the
  // call's start.
  const std::uint64_t ts = core::now_unix_ms();
  auto reply_of = [ts](std::uint64_t up, std::uint64_t down) {
    return json{{"uploadTotalBytes", up}, {"downloadTotalBytes", down}, {"ts", ts}};
  };
  if (!state.runtimeActive.load()) return reply_of(0, 0);

  ControlApiRequest request{client};
  request.target = "/connections";
  auto response = clash_api_send(request);
  if (!response || !is_success(response->status())) {
    // The repeated totals go out with this call's timestamp, not the one stored beside them.
    auto locked = state.trafficRecord.lock();
    if (locked.poisoned) return reply_of(0, 0);
    return reply_of(locked.guard->uploadTotalBytes, locked.guard->downloadTotalBytes);
  }
  auto body = read_json_body(*response);
  // Anything but an object becomes an empty one, for which both totals parse to 0. These zeros
  // overwrite the record below, unlike a failed request, which leaves it alone.
  const json reply = body && body->is_object() ? std::move(*body) : json::object();
  const std::uint64_t up = parse_traffic_totals(reply, true);
  const std::uint64_t down = parse_traffic_totals(reply, false);
  {
    // Locked only for the assignment, never during the request. A poisoned lock skips the store,
    // but the caller still gets the new totals.
    auto locked = state.trafficRecord.lock();
    if (!locked.poisoned) *locked.guard = state::TrafficRecord{up, down, ts};
  }
  return reply_of(up, down);
}

std::string proxy_delay_url(std::string_view base_url, std::string_view tag, std::string_view test_url,
                            std::uint64_t timeout_ms) {
  // Unencoded, a "/" in the tag would split the path segment, and an "&" in the test URL would end
  // its parameter early.
  return fmt::format("{}/proxies/{}/delay?timeout={}&url={}", base_url, http::percent_encode_path_segment(tag),
                     timeout_ms, http::form_urlencode(test_url));
}

std::optional<std::uint64_t> proxy_delay(const http::Client& client, std::string_view base_url, std::string_view tag,
                                         std::string_view test_url, std::uint64_t timeout_ms) {
  const auto trimmed = core::trim_unicode(tag);
  if (trimmed.empty()) return std::nullopt;
  ControlApiRequest request{client};
  request.target = proxy_delay_url(base_url, trimmed, test_url, timeout_ms);
  request.target_is_url = true;
  // For a test limit of 5000 ms the request waits 6500 ms, which leaves the engine time to report
  // its own timeout before the client gives up.
  request.timeout_ms = timeout_ms + 1500;
  auto response = clash_api_send(request);
  if (!response || !is_success(response->status())) return std::nullopt;
  auto reply = read_json_body(*response);
  if (!reply || !reply->is_object()) return std::nullopt;
  // A 0 does not end the search: {"delay": 0, "latency": 80} gives 80.
  for (const char* key : {"delay", "latency", "value"}) {
    const auto delay = lenient_count(core::json_get(*reply, key));
    if (delay && *delay > 0) return delay;
  }
  return std::nullopt;
}

core::Result<state::RuntimeStatusRecord> probe_runtime_health(const http::Client& client, state::BridgeState& state,
                                                              const RuntimeStatusQuery& query_status) {
  auto running = query_status();
  if (!running) return std::unexpected(std::move(running.error()));

  if (*running) {
    ControlApiRequest request{client};
    request.target = "/version";
    auto response = clash_api_request(request, singbox::control_api_secret());
    if (response && is_success(response->status())) {
      state::RuntimeStatusRecord verdict{state::VpnState::Connected, std::nullopt, std::nullopt};
      // Without a runtime snapshot the verdict is still connected, just with no connection time.
      if (auto runtime = vpn_process::active_runtime_snapshot(state)) verdict.connectedAtMs = runtime->started_at;
      return verdict;
    }
    return state::RuntimeStatusRecord{state::VpnState::Error, "Control API unreachable", std::nullopt};
  }

  state::RuntimeStatusRecord current;
  {
    auto locked = state.runtimeStatus.lock();
    if (!locked.poisoned) current = *locked.guard;
  }
  // An error already recorded wins over the verdicts below, so its detail is not replaced by a
  // more general one.
  if (current.state == state::VpnState::Error) return current;
  const bool tracked = vpn_process::active_runtime_snapshot(state).has_value();
  // The engine is not running at this point. With no tracked runtime, or during a stop, that is
  // expected and gives the default record; a tracked runtime that nobody is stopping has exited by
  // itself.
  if (!tracked || state.vpnStopping.load()) return state::RuntimeStatusRecord{};
  return state::RuntimeStatusRecord{state::VpnState::Error, "RUNTIME_PROCESS_EXITED", std::nullopt};
}

}  // namespace taloma::control_api
