#pragma once

// The account operations behind the page's account and session channels. Sign-in, refresh and
// sign-out talk to the account service first and change local state only under the VPN
// operation lock, because a change of account may stop the tunnel and remove its configuration.

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "rt/async_lock.hpp"
#include "state/bridge_state.hpp"

namespace taloma::auth {

using StateHandle = std::shared_ptr<state::BridgeState>;

// VALIDATION_ERROR "Invalid email format" unless non-blank and holding "@".
core::Status validate_email(std::string_view email);
// VALIDATION_ERROR "Password must be at least 6 characters" unless 6 bytes remain after trimming.
core::Status validate_password(std::string_view password);

// "login" with these credentials, normalised into a LoginSession. Stores nothing, takes no lock.
core::Result<nlohmann::json> api_login(const StateHandle& state, const std::string& email,
                                       const std::string& password);

// Waits for the VPN operation lock; fails only when the calling task is asked to stop first.
core::Result<rt::AsyncLock::Guard> acquire_vpn_operation(state::BridgeState& state);

// Opens an https link with the Environment's opener program and waits up to 10 s for it to exit.
core::Status open_external_url(std::string_view url);

// The new LoginSession. The caller schedules the tray refresh after a success.
core::Result<nlohmann::json> login(const StateHandle& state, const nlohmann::json& payload);
// {clientId, email}; stores nothing.
core::Result<nlohmann::json> signup(const StateHandle& state, const nlohmann::json& payload);
// {ok: true}; every clean-up step runs, the first failure in a fixed order is reported.
core::Result<nlohmann::json> logout(const StateHandle& state);
// The summary view of the new session plus "runtimeConfigChanged".
core::Result<nlohmann::json> refresh_session_summary(const StateHandle& state, const nlohmann::json& payload);
// {accessToken, autoauthUrl, clientId, redirectPath}; opens the link unless openExternal is false.
core::Result<nlohmann::json> get_auto_auth(const StateHandle& state, const nlohmann::json& payload);
// {ok: true}.
core::Result<nlohmann::json> request_password_reset(const StateHandle& state, const nlohmann::json& payload);
// {products, totalresults}.
core::Result<nlohmann::json> list_products(const StateHandle& state);

}  // namespace taloma::auth
