/*
 * Turns one action into an HTTP POST and the answer into either a success object or an AppError.
 * call_api_with_headers makes the round trip: configuration, request, send, status check,
 * size-limited read, parse, then the "result" field. The other callers narrow it: call_api drops
 * extra headers, and call_api_for_data adds the login from the store and keeps only "data". The
 * stored-login helpers read the password before the e-mail through a cache handle on the shared
 * state and stop at the first store error.
 */
#include "api/client.hpp"

#include <fmt/format.h>

#include "core/json_read.hpp"
#include "core/json_util.hpp"
#include "runtime_config/runtime_config.hpp"
#include "store/store_tasks.hpp"

namespace taloma::api {

using nlohmann::json;

namespace {

// Trims for the test only: a password of " a " passes and keeps its spaces in the header, while
// one made of spaces counts as absent.
bool non_blank(const std::optional<std::string>& value) {
  return value && !core::trim_unicode(*value).empty();
}

}  // namespace

// The match is exact and case-sensitive, so "Login" gets the default 10 s and not 12 s.
std::uint64_t api_timeout_ms(std::string_view action) {
  if (action == "login" || action == "signup" || action == "getautoauth") return 12'000;
  if (action == "uploadnodelatency") return 8'000;
  return 10'000;
}

std::string api_endpoint(const runtime_config::RemoteAppConfig& config) {
  const std::string& path = config.apiPath;
  if (path.starts_with("http://") || path.starts_with("https://")) return path;
  // Slashes at the joint are stripped from both sides before one is put back: "base//" and "/v1"
  // give "base/v1", and an empty path gives "base/".
  std::string_view base = config.apiBaseUrl;
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string_view rest = path;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return fmt::format("{}/{}", base, rest);
}

// The result is built before the lock goes out of scope, so the caller can use it without holding
// the lock. A poisoned lock costs the request one header and does not fail it.
std::optional<std::string> client_public_ip(state::BridgeState& state) {
  auto locked = state.publicIp.lock();
  if (locked.poisoned) return std::nullopt;
  return locked.guard->ip;
}

core::AppError api_invalid_response(std::string_view message, std::string_view action) {
  return core::make_app_error("API_INVALID_RESPONSE", message, json{{"action", std::string(action)}});
}

http::Request build_api_http_request(const runtime_config::RemoteAppConfig& config, const ApiRequest& request,
                                     const std::optional<std::string>& public_ip) {
  http::Request req;
  req.method = "POST";
  req.url = api_endpoint(config);
  req.timeout = std::chrono::milliseconds(api_timeout_ms(request.action));
  req.headers.emplace_back("User-Agent", config.apiUserAgent);
  req.headers.emplace_back("X-User-Act", request.action);
  if (public_ip) req.headers.emplace_back("X-Forwarded-For", *public_ip);
  if (non_blank(request.email)) req.headers.emplace_back("X-User-Email", *request.email);
  if (non_blank(request.password)) req.headers.emplace_back("X-User-Password", *request.password);
  if (non_blank(request.redirect_path)) req.headers.emplace_back("X-Redirect-Path", *request.redirect_path);
  // Appended, not merged: a name already set above ends up in the list twice.
  for (const auto& header : request.extra_headers) req.headers.push_back(header);
  if (request.body) {
    req.headers.emplace_back("Content-Type", "application/json");
    // Invalid UTF-8 in a string is replaced by U+FFFD; the default handler would throw here. The
    // -1 keeps the text on one line.
    req.body = request.body->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return req;
}

core::Result<json> call_api_with_headers(ApiRequest request) {
  auto config = runtime_config::runtime_app_config(*request.state);
  if (!config) return std::unexpected(config.error());
  // Worked out again for the error details, because the request that carries the URL is moved into
  // send() below.
  const std::string endpoint = api_endpoint(*config);
  // A reference into the by-value parameter, valid to the end because request is not moved from in
  // this function.
  const std::string& action = request.action;
  http::Request req = build_api_http_request(*config, request, client_public_ip(*request.state));

  auto response = http::api_client().send(std::move(req));
  if (!response) {
    if (response.error().is_timeout()) {
      return core::app_error("API_REQUEST_TIMEOUT", "Remote API request timed out",
                             json{{"action", action}, {"endpoint", endpoint}});
    }
    return core::app_error("API_NETWORK_ERROR", "Failed to reach remote API",
                           json{{"action", action}, {"endpoint", endpoint}, {"reason", response.error().text}});
  }
  const long status = response->status();
  // Decided before the body is read, so an error code the service puts into a 4xx or 5xx answer
  // does not reach the caller, who gets the status number alone.
  if (status < 200 || status > 299) {
    return core::app_error("API_HTTP_ERROR", "API responded with an HTTP error", json{{"status", status}});
  }
  // A body that breaks off or exceeds the limit is reported as an invalid response, not as a
  // network error, since the status had already arrived.
  auto body = response->read_all(core::kJsonAnswerMaxBytes);
  if (!body) {
    return core::app_error("API_INVALID_RESPONSE", "Failed to parse API JSON response",
                           json{{"reason", body.error().text}});
  }
  // The reason names the error and its position only: an answer can carry a token.
  auto parsed = core::read_json(*body, core::kJsonAnswerMaxBytes);
  if (!parsed) {
    return core::app_error("API_INVALID_RESPONSE", "Failed to parse API JSON response", json{{"reason", parsed.error()}});
  }
  json answer = std::move(*parsed);
  if (!answer.is_object()) return core::app_error("API_INVALID_RESPONSE", "API returned non-object JSON", json(nullptr));

  auto result = core::json_str(core::json_get(answer, "result"));
  // Surrounding white space is forgiven but case is not: " success " is accepted, "Success" falls
  // through to the invalid-field error at the end.
  std::string_view outcome = result ? core::trim_unicode(*result) : std::string_view();
  if (result && outcome == "success") return answer;
  if (result && outcome == "error") {
    std::string code = core::normalize_api_error_code(core::json_get(answer, "code"));
    std::string message = core::json_string(core::json_get(answer, "message")).value_or("Unknown API error");
    // The whole answer travels in the details, so a caller can read fields beside the code and the
    // message.
    return core::app_error(code, message, json{{"action", action}, {"apiResponse", answer}});
  }
  return core::app_error("API_INVALID_RESPONSE", "API result field is invalid", json{{"action", action}});
}

core::Result<json> call_api(ApiRequest request) {
  // Headers the caller filled in are discarded here; use call_api_with_headers to send them.
  request.extra_headers.clear();
  return call_api_with_headers(std::move(request));
}

core::Result<json> call_api_for_data(std::shared_ptr<state::BridgeState> state, std::string_view action,
                                     std::string_view missing_data_message) {
  store::StoreCacheHandle cache(state, &state->storeCache);
  auto password = store::load_saved_password_task(cache);
  if (!password) return std::unexpected(password.error());
  auto email = store::load_saved_credentials_task(cache);
  if (!email) return std::unexpected(email.error());
  // A half login does not stop the call, unlike in load_stored_credentials: the request goes out
  // with whichever part exists, or with neither.
  if (*email && (*email)->empty()) email->reset();

  ApiRequest request;
  // Moved only after both store reads, because the cache handle above is built from this pointer
  // and the state's own cache.
  request.state = std::move(state);
  request.action = std::string(action);
  request.email = std::move(*email);
  request.password = std::move(*password);
  auto answer = call_api(std::move(request));
  if (!answer) return std::unexpected(answer.error());
  auto data = core::json_get(*answer, "data");
  if (data == nullptr || !data->is_object()) return std::unexpected(api_invalid_response(missing_data_message, action));
  // Copies the object out, since the answer it was found in ends with this function.
  return *data;
}

// The result has two layers: the outer one tells whether the store could be read, the inner one
// whether a login is there. Check the outer one first; an unreadable store is not the same as
// being signed out.
core::Result<std::optional<StoredCredentials>> load_stored_credentials(const std::shared_ptr<state::BridgeState>& state) {
  store::StoreCacheHandle cache(state, &state->storeCache);
  auto password = store::load_saved_password_task(cache);
  if (!password) return std::unexpected(std::move(password.error()));
  auto email = store::load_saved_credentials_task(cache);
  if (!email) return std::unexpected(std::move(email.error()));
  // A lone password or a lone e-mail is no login.
  if (!*password || !*email || (*email)->empty()) return std::nullopt;
  return StoredCredentials{std::move(**email), std::move(**password)};
}

// Only an absent login asks the user to sign in again; a store error keeps its own code, so a
// failed read is not shown as a sign-out.
core::Result<StoredCredentials> require_stored_credentials(const std::shared_ptr<state::BridgeState>& state) {
  auto stored = load_stored_credentials(state);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return core::app_error("AUTH_REAUTH_REQUIRED", "Please login again to continue", json(nullptr));
  return std::move(**stored);
}

// Null or a number under the key is reported as missing too: 12 fails where "12" passes.
core::Result<std::string> version_control_field(const json& data, std::string_view key) {
  auto value = core::json_get(data, key);
  if (value == nullptr || !value->is_string()) {
    return std::unexpected(
        api_invalid_response(fmt::format("Version control response is missing {}", key), "getversioncontrol"));
  }
  return value->get<std::string>();
}

}  // namespace taloma::api
