/*
 * Runs the start-up steps in table order and holds the bodies of most of them. setup_app hands
 * each step the app handle and a reference to the managed state; a step whose work outlives the
 * call takes a shared handle through try_state instead. Secure store writes go to blocking jobs,
 * while the tray work stays on the calling thread. The cached nodes and the cached remote
 * configuration are handled before the tray icon, which is built from a snapshot of the state they
 * leave behind. Failures that a step detects end as warnings inside it, so setup_app has none to
 * return.
 */
#include "app/setup.hpp"

#include <algorithm>

#include "app/background_tasks.hpp"
#include "app/config_expiry.hpp"
#include "app/system_proxy_recovery.hpp"
#include "app/tun_guard_cleanup.hpp"
#include "auth/views.hpp"
#include "core/clock.hpp"
#include "core/json_util.hpp"
#include "core/log.hpp"
#include "crypto/app_data.hpp"
#include "crypto/sealed_file.hpp"
#include "rt/blocking.hpp"
#include "singbox/control_api_secret.hpp"
#include "store/documents.hpp"
#include "store/kv_store.hpp"
#include "tray/menu.hpp"
#include "tray/refresh.hpp"
#include "tray/snapshot.hpp"
#include "tray/status_item/status_item.hpp"
#include "tray/tray_events.hpp"
#include "window/main_window.hpp"

namespace taloma::app {

const std::vector<SetupStep>& setup_steps() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. A step that changes what the tray shows belongs before "build tray icon", which takes
  // its snapshot when it runs.
  static const std::vector<SetupStep> steps = {
      {"fit main window to monitor", fit_main_window_on_setup},
      {"remember the Control API secret", remember_control_api_secret_on_setup},
      {"recover a stale system-proxy guard", recover_stale_system_proxy_guard},
      {"start config expiry loop", start_config_expiry_loop},
      {"start stale TUN guard cleanup", start_stale_tun_guard_cleanup},
      {"discard legacy login cache", discard_legacy_login_cache},
      {"remove stale store temporaries", remove_stale_store_temporaries},
      {"prepare cached tray nodes", prepare_cached_tray_nodes},
      {"apply cached remote configuration", apply_cached_remote_app_config_on_setup},
      {"build tray icon", build_tray_icon_on_setup},
      {"show dock icon", show_dock_icon},
  };
  return steps;
}

shell::Status setup_app(const shell::AppHandle& app) {
  auto& state = app.state<state::BridgeState>();
  // A step returns nothing, so a failure it logs cannot keep the later ones from running.
  for (const auto& step : setup_steps()) step.run(app, state);
  return {};
}

// Rebuilds the list newest first. With "c" and a stored [a, c, b] the result is [c, a, b]; with
// "e" and a full [d, c, b, a] it is [e, d, c, b], and the oldest entry drops out.
void remember_control_api_secret(state::BridgeState& state, std::string_view secret) {
  const std::string trimmed(core::trim_unicode(secret));
  if (trimmed.empty()) return;
  auto history = store::load_control_api_secret_history(state.storeCache);
  if (!history) {
    log::warn(log::kTarget, "[app] Failed to remember Control API secret history: {}",
              core::debug_string(history.error()));
    // Stop here instead of going on with an empty list: the write below would replace the stored
    // history with this one secret.
    return;
  }
  std::vector<std::string> next{trimmed};
  for (auto& old : *history) {
    // The new secret already counts towards the limit, so at most one entry fewer than the maximum
    // is carried over.
    if (old != trimmed && next.size() < store::kControlApiSecretHistoryMax) next.push_back(std::move(old));
  }
  // Written at every start, also when nothing changed.
  auto written = store::store_set_json(state.storeCache, store::SECURE_STORE, store::kControlApiSecretHistoryKey,
                                       nlohmann::json(next));
  if (!written) {
    log::warn(log::kTarget, "[app] Failed to remember Control API secret history: {}",
              core::debug_string(written.error()));
  }
}

void remember_control_api_secret_on_setup(const shell::AppHandle& app, state::BridgeState&) {
  // A store write with its file and folder syncs: kept off the main thread, which is painting the window.
  auto state = app.try_state<state::BridgeState>();
  if (!state) return;
  // The secret is fetched here, on the calling thread, and travels with the job. The captured
  // handle keeps the state alive until the job has run, which the reference passed to the step
  // could not do.
  rt::submit_blocking([state, secret = singbox::control_api_secret()] { remember_control_api_secret(*state, secret); });
}

void discard_legacy_login_cache(const shell::AppHandle& app, state::BridgeState&) {
  auto state = app.try_state<state::BridgeState>();
  if (!state) return;
  // The job may run after this step has returned, so it holds its own handle on the state.
  rt::submit_blocking([state] {
    auto removed = store::store_remove_keys(state->storeCache, store::SECURE_STORE, {store::kLegacyLoginCacheKey});
    if (!removed) {
      log::warn(log::kTarget, "[app] Failed to discard legacy login cache: {}", core::debug_string(removed.error()));
    }
  });
}

void remove_stale_store_temporaries(const shell::AppHandle&, state::BridgeState&) {
  auto dir = crypto::resolve_app_data_dir();
  if (!dir) {
    log::warn(log::kTarget, "[app] Failed to remove stale store temporaries: {}", core::debug_string(dir.error()));
    return;
  }
  // Runs directly on the calling thread, unlike the store steps above. A temporary written 23
  // hours ago stays, one written 25 hours ago goes.
  if (auto removed = crypto::remove_stale_temporaries(*dir, std::chrono::hours(24)); !removed) {
    log::warn(log::kTarget, "[app] Failed to remove stale store temporaries: {}", core::debug_string(removed.error()));
  }
}

void prepare_cached_tray_nodes(const shell::AppHandle&, state::BridgeState& state) {
  auto cache = store::read_login_cache(state.storeCache);
  // A failed read takes the place of the update's result, so both failures reach the one warning
  // below and the nodes are not updated from a cache that could not be read.
  core::Status updated = cache ? auth::update_tray_package_nodes(state, *cache) : std::unexpected(cache.error());
  if (!updated) {
    log::warn(log::kTarget, "[tray] Failed to prepare cached tray nodes: {}", core::debug_string(updated.error()));
  }
}

void apply_cached_remote_app_config(const std::shared_ptr<state::BridgeState>& state,
                                    const runtime_config::BackgroundStarter& start) {
  auto config = runtime_config::load_cached_remote_app_config();
  // Without a cached configuration the start-up tasks wait for the page's first
  // "app:ensureRuntimeConfigReady".
  if (!config) return;
  if (!runtime_config::store_runtime_app_config(*state, std::move(*config))) {
    log::warn(log::kTarget, "[app] Failed to apply cached remote app config for this run");
  }
  // Passes the shared handle, not a reference, so that tasks started here can keep the state for
  // as long as they run.
  start(state, state->shared_client);
}

void apply_cached_remote_app_config_on_setup(const shell::AppHandle& app, state::BridgeState&) {
  // The start-up tasks hold the application's own handle on the state.
  if (auto state = app.try_state<state::BridgeState>()) apply_cached_remote_app_config(state, start_background_tasks);
}

void fit_main_window_on_setup(const shell::AppHandle& app, state::BridgeState&) {
  // Without a window under that label there is nothing to fit, and the step ends silently.
  if (auto w = app.get_window(window::MAIN_WINDOW_LABEL)) window::fit_main_window_to_monitor(*w);
}

namespace {

// Returns its failure to build_tray_icon_on_setup, which logs it. The order is snapshot, menu,
// event handler, item, then the finishing refresh.
core::Status create_tray_icon(const shell::AppHandle& app, state::BridgeState& state) {
  auto registry = tray::tray_registry(app);
  // An item with this id leads to a refresh, so a repeated call does not create a second one. A
  // missing registry is reported only further down, after the menu has been rendered, so a render
  // error takes precedence over it.
  if (registry && registry->find(tray::kTrayId)) return tray::schedule_tray_refresh(app);

  // The same snapshot feeds the menu and the finishing refresh, so both describe one moment even
  // if the state changes in between.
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
  // The icon is moved out because nothing below needs it again; the menu is passed without a move
  // because finish_tray_refresh uses it once more.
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

  // The finishing refresh works on the registered item, so it is looked up by its id after
  // creation.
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
