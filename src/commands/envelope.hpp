#pragma once

// The page's one command and its reply: the request record, the reply envelope, and the
// payload decoders that channel handlers use. Decoding follows the rules of the page's
// serialiser: an object by key (unknown keys ignored) or an array by position.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"

namespace taloma::commands {

// The argument `request` of `ipc_invoke`.
struct IpcInvokeRequest {
  std::string channel;                // exactly as sent: no trimming, case kept
  nlohmann::json payload = nullptr;   // absent and null both give null
};

// On failure: the decoder's text ("missing field `channel`", ...). The payload is moved out of
// `value`, never copied: a page can send one nested as deep as the reader allows.
std::expected<IpcInvokeRequest, std::string> decode_ipc_invoke_request(nlohmann::json value);

// The reply of every decoded call.
struct IpcInvokeResponse {
  bool ok = true;
  nlohmann::json data = nullptr;       // null on failure
  std::optional<core::AppError> error;  // none on success

  static IpcInvokeResponse from_outcome(core::Result<nlohmann::json> outcome);
  // Compact, keys in the order ok, data, error; inside data and details object keys sorted. Data
  // nested deeper than core::kJsonWriteMaxDepth is written as null, never walked.
  std::string to_json_text() const;
};

struct AppOpenExternalPayload {
  std::string url;
};
struct VpnStartPayload {
  bool automatic = false;
};
struct DiscordSyncPresencePayload {
  std::string applicationId;
  std::string activityJson;
};
struct AuthSetLoginIdentityPayload {
  std::optional<std::string> email;
};

// A refused payload gives VALIDATION_ERROR "invalid request payload: {}" with the decoder's text.
core::Result<AppOpenExternalPayload> decode_open_external_payload(const nlohmann::json& payload);
core::Result<VpnStartPayload> decode_vpn_start_payload(const nlohmann::json& payload);
core::Result<DiscordSyncPresencePayload> decode_discord_presence_payload(const nlohmann::json& payload);
core::Result<AuthSetLoginIdentityPayload> decode_login_identity_payload(const nlohmann::json& payload);

// A view of the payload's map (valid while the payload lives) when it is a JSON object, else
// VALIDATION_ERROR "payload is required".
core::Result<std::reference_wrapper<const nlohmann::json::object_t>> require_payload_object(
    const nlohmann::json& payload);

// How the decoders name a value of the wrong kind: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string unexpected_value_text(const nlohmann::json& value);

}  // namespace taloma::commands
