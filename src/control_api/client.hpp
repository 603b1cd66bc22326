#pragma once

// Our client of the engine's Clash-compatible control interface: plain HTTP on loopback through
// the shared client, every request with the bearer secret. Readiness after a start, traffic
// totals, single-node delay tests and the runtime's health verdict.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "http/client.hpp"
#include "state/bridge_state.hpp"

namespace taloma::control_api {

inline constexpr std::string_view kClashApiUrlEnv = "SINGBOX_CLASH_API_URL";
// Replies of the engine are read up to this size; a longer one counts as unreadable.
inline constexpr std::size_t kReplyMaxBytes = std::size_t{16} << 20;
inline constexpr std::size_t kReplyMaxDepth = 256;

struct ControlApiRequest {
  explicit ControlApiRequest(const http::Client& http_client) : client(http_client) {}

  const http::Client& client;
  std::string method = "GET";
  std::string target;          // joined to the base URL, or a complete URL
  bool target_is_url = false;  // target is complete
  std::optional<nlohmann::json> body;
  std::uint64_t timeout_ms = 1500;
};

// SINGBOX_CLASH_API_URL when set and not blank, else "http://" + the external controller; trailing
// "/" removed. Read afresh on every call.
std::string clash_api_base_url();

// Sends with "Authorization: Bearer <secret>" (Content-Type first when there is a body); the
// response whatever its status. SINGBOX_CONTROL_TIMEOUT / SINGBOX_CONTROL_UNREACHABLE.
core::Result<http::Response> clash_api_request(const ControlApiRequest& request, std::string_view secret);
// clash_api_request with this process's secret.
core::Result<http::Response> clash_api_send(const ControlApiRequest& request);

// The whole body (at most kReplyMaxBytes) as JSON (nested at most kReplyMaxDepth), or as text
// with invalid UTF-8 replaced by U+FFFD. The error is a reason text.
std::expected<nlohmann::json, std::string> read_json_body(http::Response& response);
std::expected<std::string, std::string> read_text_body(http::Response& response);

struct ReadyWait {
  std::uint32_t attempts = 60;
  std::uint64_t pause_ms = 500;
  std::uint64_t request_timeout_ms = 1500;
};

// GET base/version until a 2xx answer; a pause after each failed attempt but the last.
// SINGBOX_CONTROL_UNREACHABLE "Cannot reach {label} control API after process start"
// {"attempts": n} when none came, also when the task was asked to stop.
core::Status wait_clash_api_ready(const http::Client& client, std::string_view base_url, std::string_view label,
                                  const ReadyWait& wait = {});

// {"downloadTotalBytes", "ts", "uploadTotalBytes"}. Nothing is sent while runtimeActive is clear;
// a failed request repeats the last totals; an unusable reply stores zeros. Never fails.
nlohmann::json traffic_snapshot(state::BridgeState& state, const http::Client& client);
// The first total the reply carries under the known keys, top level or under "traffic".
std::uint64_t parse_traffic_totals(const nlohmann::json& reply, bool upload);

// One delay test through the engine's outbound `tag`; none on any failure or a delay of 0. The
// engine gets `timeout_ms` for the test and 1500 ms more to answer. A blank tag sends nothing.
std::optional<std::uint64_t> proxy_delay(const http::Client& client, std::string_view base_url, std::string_view tag,
                                         std::string_view test_url, std::uint64_t timeout_ms);
// base/proxies/<tag>/delay?timeout=<ms>&url=<test url>, the tag as a path segment.
std::string proxy_delay_url(std::string_view base_url, std::string_view tag, std::string_view test_url,
                            std::uint64_t timeout_ms);

// Whether the privileged helper reports its engine running; production passes
// platform::query_runtime_status_task, which the composition root hands down.
using RuntimeStatusQuery = std::function<core::Result<bool>()>;

// What the runtime looks like from outside, in the shape of the status record; the caller
// applies it. The query's error is the probe's.
core::Result<state::RuntimeStatusRecord> probe_runtime_health(const http::Client& client, state::BridgeState& state,
                                                              const RuntimeStatusQuery& query_status);

}  // namespace taloma::control_api
