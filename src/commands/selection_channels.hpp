/*
 * Declares the two selection handlers, which both reply with the selection as JSON, and the
 * function that adds them to the channel table.
 */
#pragma once

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "core/app_error.hpp"

namespace taloma::commands {

// "selection:get" and "selection:set".
void register_selection_channels(ChannelTable& table);

core::Result<nlohmann::json> selection_get(const ChannelCall& call);
core::Result<nlohmann::json> selection_set(const ChannelCall& call);

}  // namespace taloma::commands
