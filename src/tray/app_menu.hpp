#pragma once

// The application menu: one "Edit" submenu with the toolkit's own Copy and Paste entries, which
// act on the focused view and raise no menu events. On Linux it stays a model; the webview copies
// and pastes without a menu bar.

#include "shell/app.hpp"
#include "shell/types.hpp"

namespace taloma::tray {

// Called once by the shell while the application is built; a failure fails the build.
shell::Result<shell::Menu> build_app_menu(const shell::AppHandle& app);

}  // namespace taloma::tray
