/*
 * Declares the account handlers next to the function that puts them into a channel table, so each
 * can also be called directly with a ChannelCall. All share one shape: JSON on success, an
 * AppError otherwise.
 */
#pragma once

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "core/app_error.hpp"

namespace taloma::commands {

// "auth:login", "auth:signup", "auth:logout", "auth:getLoginIdentity", "auth:setLoginIdentity",
// "auth:requestPasswordReset".
void register_account_channels(ChannelTable& table);

core::Result<nlohmann::json> auth_login(const ChannelCall& call);
core::Result<nlohmann::json> auth_signup(const ChannelCall& call);
core::Result<nlohmann::json> auth_logout(const ChannelCall& call);
core::Result<nlohmann::json> auth_get_login_identity(const ChannelCall& call);
core::Result<nlohmann::json> auth_set_login_identity(const ChannelCall& call);
core::Result<nlohmann::json> auth_request_password_reset(const ChannelCall& call);

}  // namespace taloma::commands
