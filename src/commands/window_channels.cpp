/*
 * Lets the page control its window. Minimize, toggle and the maximized query act on the calling
 * window and convert shell errors with window_control_error, while reveal and close go through the
 * main window helpers.
 */
#include "commands/window_channels.hpp"

#include "window/main_window.hpp"

namespace taloma::commands {
namespace {

nlohmann::json ok() { return nlohmann::json{{"ok", true}}; }

}  // namespace

core::Result<nlohmann::json> app_reveal_window(const ChannelCall& call) {
  window::restore_main_window(call.app);
  return ok();
}

core::Result<nlohmann::json> window_minimize(const ChannelCall& call) {
  if (auto st = call.window.minimize(); !st) return std::unexpected(window::window_control_error(st.error()));
  return ok();
}

core::Result<nlohmann::json> window_toggle_maximize(const ChannelCall& call) {
  auto maximized = call.window.is_maximized();
  if (!maximized) return std::unexpected(window::window_control_error(maximized.error()));
  // The state just read decides the direction: a maximized window is unmaximized, and the reverse.
  auto changed = *maximized ? call.window.unmaximize() : call.window.maximize();
  if (!changed) return std::unexpected(window::window_control_error(changed.error()));
  // Sent only after the change succeeded. The reply says just ok, so the new state reaches the
  // page through this event or a later query.
  window::emit_maximize_change(call.window);
  return ok();
}

core::Result<nlohmann::json> window_is_maximized(const ChannelCall& call) {
  auto maximized = call.window.is_maximized();
  if (!maximized) return std::unexpected(window::window_control_error(maximized.error()));
  return nlohmann::json{{"isMaximized", *maximized}};
}

core::Result<nlohmann::json> window_close(const ChannelCall& call) {
  // This error already fits the handler's result, so it is not converted as the others are.
  if (auto st = window::close_main_window(call.window); !st) return std::unexpected(st.error());
  return ok();
}

void register_window_channels(ChannelTable& table) {
  table.add("app:revealWindow", app_reveal_window);
  table.add("window:minimize", window_minimize);
  table.add("window:toggleMaximize", window_toggle_maximize);
  table.add("window:isMaximized", window_is_maximized);
  table.add("window:close", window_close);
}

}  // namespace taloma::commands
