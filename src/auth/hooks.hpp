#pragma once

// The engine's session files as the account operations remove them. The operations reach the VPN
// stop, the pause and the tray through the shared state's links (state/app_links.hpp).

#include "core/app_error.hpp"

namespace taloma::auth {

// The engine's session files, removed on the blocking pool; STORE_BLOCKING_TASK_FAILED when the
// job panicked. The sign-in's: the running configuration and the cache folder.
core::Status remove_session_config_task();
// The sign-out's: the running configuration only after a stop that succeeded.
core::Status remove_session_config_on_logout_task(bool stop_succeeded);

}  // namespace taloma::auth
