#pragma once

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "core/app_error.hpp"

namespace taloma::commands {

// "settings:get" and "settings:set".
void register_settings_channels(ChannelTable& table);

core::Result<nlohmann::json> settings_get(const ChannelCall& call);
// Keeps the launch-at-login registration in step with the saved record, and undoes a
// registration change when the save fails.
core::Result<nlohmann::json> settings_set(const ChannelCall& call);

}  // namespace taloma::commands
