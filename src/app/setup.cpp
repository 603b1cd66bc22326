#include "app/setup.hpp"

#include "core/log.hpp"
#include "store/kv_store.hpp"
#include "window/main_window.hpp"

namespace taloma::app {

const std::vector<SetupStep>& setup_steps() {
  static const std::vector<SetupStep> steps = {
      {"fit main window to monitor", fit_main_window_on_setup},
      // 2. remember the Control API secret (engine configuration, stored history)
      // 3. recover a stale system-proxy guard (VPN runtime)
      // 4. start the hourly configuration clean-up (start-up maintenance)
      // 5. start the stale TUN-guard clean-up (start-up maintenance)
      {"discard legacy login cache", discard_legacy_login_cache},
      // 7. prepare the tray's node list from the login cache (account, tray)
      // 8. apply the cached remote configuration and start the start-up tasks (remote configuration)
      // 9. build the tray icon (tray)
      {"show dock icon", show_dock_icon},
  };
  return steps;
}

shell::Status setup_app(const shell::AppHandle& app) {
  auto& state = app.state<state::BridgeState>();
  for (const auto& step : setup_steps()) step.run(app, state);
  return {};
}

void discard_legacy_login_cache(const shell::AppHandle&, state::BridgeState& state) {
  auto removed = store::store_remove_keys(state.storeCache, store::SECURE_STORE, {store::kLegacyLoginCacheKey});
  if (!removed) log::warn(log::kTarget, "[app] Failed to discard legacy login cache: {}", core::debug_string(removed.error()));
}

void fit_main_window_on_setup(const shell::AppHandle& app, state::BridgeState&) {
  if (auto w = app.get_window(window::MAIN_WINDOW_LABEL)) window::fit_main_window_to_monitor(*w);
}

void show_dock_icon(const shell::AppHandle& app, state::BridgeState&) {
  (void)app.set_dock_visibility(true);
}

}  // namespace taloma::app
