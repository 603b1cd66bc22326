#pragma once

// Start-up recovery of a system-proxy runtime that an earlier run left behind: its guard file
// still exists, so the application ended (crashed, was killed) while the engine had the desktop's
// proxy pointed at it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "state/bridge_state.hpp"

namespace taloma::app {

// What the recovery takes from the guard: each value only when it has the expected type ("pid"
// an unsigned integer that is a valid process id, "binaryPath" a string). Text that is not JSON
// (or is larger than any guard) gives neither.
struct StaleSystemProxyGuard {
  std::optional<std::int32_t> pid;
  std::optional<std::string> binary_path;
};
StaleSystemProxyGuard parse_system_proxy_guard(std::string_view text);

// The engine named by the guard, killed with SIGKILL only when `pid` still runs and the name
// that `ps` gives it ends with the file name of `binary_path`, so that a pid reused by another
// program is left alone. True when it was killed.
bool kill_orphaned_engine(const StaleSystemProxyGuard& guard);

// Setup step, main thread: when the guard file exists, kills the orphaned engine (above),
// switches the system proxy off through the application's facility (platform::SystemProxy
// managed state), removes the guard and reports "disconnected" with
// "RECOVERED_FROM_UNCLEAN_SHUTDOWN". No guard file: nothing at all. Each failure is a warning.
void recover_stale_system_proxy_guard(const shell::AppHandle& app, state::BridgeState& state);

}  // namespace taloma::app
