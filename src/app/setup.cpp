#include "app/setup.hpp"

#include "app/config_expiry.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "store/kv_store.hpp"
#include "tray/menu.hpp"
#include "tray/refresh.hpp"
#include "tray/snapshot.hpp"
#include "tray/status_item/status_item.hpp"
#include "tray/tray_events.hpp"
#include "window/main_window.hpp"

namespace taloma::app {

const std::vector<SetupStep>& setup_steps() {
  static const std::vector<SetupStep> steps = {
      {"fit main window to monitor", fit_main_window_on_setup},
      // 2. remember the Control API secret (engine configuration, stored history)
      // 3. recover a stale system-proxy guard (VPN runtime)
      {"start config expiry loop", start_config_expiry_loop},
      // 5. start the stale TUN-guard clean-up (start-up maintenance)
      {"discard legacy login cache", discard_legacy_login_cache},
      // 7. prepare the tray's node list from the login cache (account, tray)
      // 8. apply the cached remote configuration and start the start-up tasks (remote configuration)
      {"build tray icon", build_tray_icon_on_setup},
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

namespace {

core::Status create_tray_icon(const shell::AppHandle& app, state::BridgeState& state) {
  auto registry = tray::tray_registry(app);
  if (registry && registry->find(tray::kTrayId)) return tray::schedule_tray_refresh(app);

  const tray::TraySnapshot snapshot = tray::build_tray_snapshot(state);
  auto render = tray::build_tray_menu(state, snapshot, core::now_unix_ms());
  if (!render) return std::unexpected(std::move(render.error()));

  const auto initialize_failed = [](std::string_view reason) {
    return core::make_app_error("TRAY_INITIALIZE_FAILED", "Failed to initialize tray icon",
                                nlohmann::json{{"reason", reason}});
  };
  if (!registry) return std::unexpected(initialize_failed("no status item backend"));
  tray::TrayItemBuilder builder = tray::tray_builder_defaults();
  builder.id = tray::kTrayId;
  builder.attributes.icon = std::move(render->icon);
  builder.attributes.icon_as_template = true;
  builder.attributes.tooltip = render->tooltip;
  builder.attributes.menu_on_left_click = false;
  builder.attributes.menu = render->menu;
  // Before the item exists: the hub's first delivery fixes an empty slot for good.
  (void)registry->events().set_handler([app](const tray::TrayItemEvent& event) { tray::on_tray_icon_event(app, event); });
  if (auto created = registry->create(app, std::move(builder)); !created) {
    return std::unexpected(initialize_failed(created.error().message));
  }

  auto item = registry->find(tray::kTrayId);
  if (!item) return core::app_error("TRAY_NOT_INITIALIZED", "Tray icon is not initialized");
  tray::finish_tray_refresh(app, state, *item, render->menu, snapshot, " during initialization");
  return {};
}

}  // namespace

void build_tray_icon_on_setup(const shell::AppHandle& app, state::BridgeState& state) {
  if (auto built = create_tray_icon(app, state); !built) {
    log::warn(log::kTarget, "[tray] Failed to initialize tray: {}", core::debug_string(built.error()));
  }
}

void show_dock_icon(const shell::AppHandle& app, state::BridgeState&) {
  (void)app.set_dock_visibility(true);
}

}  // namespace taloma::app
