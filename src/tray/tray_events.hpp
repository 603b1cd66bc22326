#pragma once

// What the user's clicks on the status item and its menu start. Long actions run as tasks so the
// main thread never waits for them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "shell/app.hpp"
#include "shell/types.hpp"
#include "tray/status_item/status_item.hpp"

namespace taloma::tray {

// What the menu actions call in the modules above the tray and in the VPN runtime. The
// application hands one in as managed state (shell::Builder::manage with this type) when it is
// built; a member left empty, or no TrayActions at all, keeps its default.
struct TrayActions {
  // The VPN operation "toggle", not automatic, as the page's "vpn:toggle" runs it; awaited.
  // Default: nothing runs and null comes back, until the VPN runtime installs its operation.
  std::function<core::Result<nlohmann::json>(const shell::AppHandle&)> run_vpn_toggle;
  // The pause task body for this many minutes; it logs its own failures.
  // Default: nothing, until the pause installs itself.
  std::function<void(const shell::AppHandle&, std::uint64_t minutes)> pause_vpn;
  // The orderly exit (main thread). Default: nothing; the application installs its own.
  std::function<void(const shell::AppHandle&)> begin_graceful_exit;
};
TrayActions tray_actions(const shell::AppHandle& app);

// The minutes of a pause id's rest: decimal digits after at most one leading "+", within 64 bits.
std::optional<std::uint64_t> parse_pause_minutes(std::string_view text);

// The menu-event handler (main thread): decodes the tray's entry ids and starts their actions;
// any other id does nothing.
void handle_menu_event(const shell::AppHandle& app, const shell::MenuEvent& event);

// Starts apply_tray_selection as a task.
void spawn_tray_selection_task(const shell::AppHandle& app, nlohmann::json patch, std::string tag);
// Task body: applies the patch; a change is announced and pushed to a running engine under `tag`;
// the tray is refreshed in every case.
void apply_tray_selection(const shell::AppHandle& app, const nlohmann::json& patch, std::string_view tag);
// Task body: runs the toggle, then clears trayToggleBusy and refreshes the tray.
void toggle_vpn_from_tray(const shell::AppHandle& app);

// The status item's event handler (main thread): a left mouse-up shows the main window.
void on_tray_icon_event(const shell::AppHandle& app, const TrayItemEvent& event);

}  // namespace taloma::tray
