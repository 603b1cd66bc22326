#pragma once

// The tray's part of the orderly exit: the item leaves the status bar before the application is
// let go with code 0.

#include <optional>

#include "rt/task.hpp"
#include "shell/app.hpp"

namespace taloma::tray {

// Task body, once per process: waits for the (already aborted) traffic title task, then removes
// the tray on the main thread. When that cannot be posted the exit is allowed and asked for here.
void shutdown_tray(const shell::AppHandle& app, std::optional<rt::TaskHandle> traffic_title_task);

// Main thread: drops the kept menu, removes and hides the item, sets exit_allowed and asks the
// shell to exit with code 0.
void remove_tray_on_main_thread(const shell::AppHandle& app);

}  // namespace taloma::tray
