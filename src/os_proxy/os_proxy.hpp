#pragma once

// Switching the desktop's system proxy off on behalf of an engine that set it and can no longer
// clear it: one left behind by a crash of the application, or one that ended without its own
// clean-up (killed, crashed). Goes through the platform's facility (platform/system_proxy.hpp),
// which the application hands in as managed state.

#include <string_view>

#include "core/app_error.hpp"
#include "platform/system_proxy.hpp"

namespace taloma::os_proxy {

// Blocks for the facility's programs. SYSTEM_PROXY_DISABLE_FAILED {"reason"}, also when the
// application has no facility (`facility` null).
core::Status disable_system_proxy(platform::SystemProxy* facility);

// Whether an engine that ended with this raw wait status left the system proxy set: only a
// normal exit with status 0 follows the engine's own clean-up; any other code or a signal
// (SIGKILL after a stop's grace time, a crash) skipped it.
bool engine_exit_left_system_proxy(int wait_status);

// For a system-proxy engine that ended without its clean-up: switches the proxy off. A failure
// is logged as a warning under the VPN process target and otherwise dropped. `how` says what
// happened in the log ("exited by itself", "ended during a stop", "was killed by the stop").
void reset_system_proxy_after_engine_loss(platform::SystemProxy* facility, std::string_view how);

}  // namespace taloma::os_proxy
