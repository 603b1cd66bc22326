/*
 * Declares the session and product handlers along with their registration; each has the same
 * signature, so it can be added to the channel table directly.
 */
#pragma once

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "core/app_error.hpp"

namespace taloma::commands {

// "auth:getSessionSummary", "auth:getSessionPackages", "auth:refreshSessionSummary",
// "auth:getAutoAuth", "product:list".
void register_session_channels(ChannelTable& table);

core::Result<nlohmann::json> auth_get_session_summary(const ChannelCall& call);
core::Result<nlohmann::json> auth_get_session_packages(const ChannelCall& call);
// This one and auth_get_auto_auth pass the payload on; the other three ignore it.
core::Result<nlohmann::json> auth_refresh_session_summary(const ChannelCall& call);
core::Result<nlohmann::json> auth_get_auto_auth(const ChannelCall& call);
core::Result<nlohmann::json> product_list(const ChannelCall& call);

}  // namespace taloma::commands
