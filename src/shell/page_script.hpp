#pragma once

// The page-side half of the shell: the script every page gets first, and the scripts and reply
// texts the native side sends to it.

#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/backend.hpp"

namespace taloma::shell {

// The name of the script message handler the internals post to.
inline constexpr const char* kMessageHandlerName = "wevra";

// Defines window.__WEVRA_INTERNALS__ {invoke, transformCallback, unregisterCallback, runCallback},
// window.__WEVRA_EVENT_PLUGIN_INTERNALS__ {unregisterListener, dispatch} and the drag region.
const std::string& internals_script();

// Calls each delivery's handler with {event, id, payload}.
std::string delivery_script(const std::vector<EventDelivery>& deliveries);

// {"ok":true,"value":<json text>} or {"ok":false,"error":"<text>"}: what the internals' invoke
// receives for one call.
std::string reply_text(const InvokeOutcome& outcome);

// "Command {} not found" with the name.
std::string command_not_found(const std::string& command);

}  // namespace taloma::shell
