#pragma once

// The account service's one endpoint: every request is a POST told apart by "X-User-Act".
// Builds the request for one action, sends it on the API client and turns the answer into the
// service's success object or an AppError with a fixed code.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "http/client.hpp"
#include "runtime_config/record.hpp"
#include "state/bridge_state.hpp"

namespace taloma::api {

struct ApiRequest {
  std::optional<nlohmann::json> body;         // sent as JSON when present
  std::shared_ptr<state::BridgeState> state;  // configuration and public-address state
  std::string action;                         // "X-User-Act"
  std::optional<std::string> email;           // "X-User-Email"
  std::optional<std::string> password;        // "X-User-Password"
  std::optional<std::string> redirect_path;   // "X-Redirect-Path"
  http::Headers extra_headers;                // after the standard ones, in order
};

// The remembered login: exists only when a password is saved and the remembered e-mail is not empty.
struct StoredCredentials {
  std::string email;
  std::string password;
};

// 12 s for "login", "signup" and "getautoauth", 8 s for "uploadnodelatency", else 10 s.
std::uint64_t api_timeout_ms(std::string_view action);

// apiPath when it is an absolute http(s) URL, else apiBaseUrl and apiPath joined by one "/".
std::string api_endpoint(const runtime_config::RemoteAppConfig& config);

// The address captured before any VPN start; none when unknown or its lock is poisoned.
std::optional<std::string> client_public_ip(state::BridgeState& state);

// The POST for `request` against `config`'s endpoint: its timeout and, in this order, "User-Agent",
// "X-User-Act", "X-Forwarded-For" (when `public_ip` is known), "X-User-Email", "X-User-Password",
// "X-Redirect-Path" (each only when not blank; sent untrimmed), the extra headers, and with a
// body "Content-Type" and the body as JSON.
http::Request build_api_http_request(const runtime_config::RemoteAppConfig& config, const ApiRequest& request,
                                     const std::optional<std::string>& public_ip);

// The answer object when "result" is "success". Errors: RUNTIME_CONFIG_NOT_READY (nothing
// sent), API_REQUEST_TIMEOUT / API_NETWORK_ERROR {action, endpoint[, reason]}, API_HTTP_ERROR
// {status}, API_INVALID_RESPONSE, or the service's own code {action, apiResponse}.
core::Result<nlohmann::json> call_api_with_headers(ApiRequest request);
// The same without extra headers.
core::Result<nlohmann::json> call_api(ApiRequest request);

// API_INVALID_RESPONSE with `message` and details {"action": action}.
core::AppError api_invalid_response(std::string_view message, std::string_view action);

// One request for `action` with the remembered e-mail and saved password when they exist; the
// answer's "data" object, or api_invalid_response(missing_data_message, action).
core::Result<nlohmann::json> call_api_for_data(std::shared_ptr<state::BridgeState> state, std::string_view action,
                                               std::string_view missing_data_message);

// The remembered e-mail and saved password when both exist; store errors pass through.
core::Result<std::optional<StoredCredentials>> load_stored_credentials(const std::shared_ptr<state::BridgeState>& state);
// The same, with none turned into AUTH_REAUTH_REQUIRED "Please login again to continue".
core::Result<StoredCredentials> require_stored_credentials(const std::shared_ptr<state::BridgeState>& state);

// The text under `key` as it is (empty accepted); otherwise API_INVALID_RESPONSE
// "Version control response is missing {key}" {"action": "getversioncontrol"}.
core::Result<std::string> version_control_field(const nlohmann::json& data, std::string_view key);

}  // namespace taloma::api
