#pragma once

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "core/app_error.hpp"

namespace taloma::commands {

// "app:revealWindow", "window:minimize", "window:toggleMaximize", "window:isMaximized" and
// "window:close". Each ignores its payload and acts on the window whose page asked.
void register_window_channels(ChannelTable& table);

core::Result<nlohmann::json> app_reveal_window(const ChannelCall& call);
core::Result<nlohmann::json> window_minimize(const ChannelCall& call);
core::Result<nlohmann::json> window_toggle_maximize(const ChannelCall& call);
core::Result<nlohmann::json> window_is_maximized(const ChannelCall& call);
core::Result<nlohmann::json> window_close(const ChannelCall& call);

}  // namespace taloma::commands
