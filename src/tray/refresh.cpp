#include "tray/refresh.hpp"

#include <future>

#include "core/clock.hpp"
#include "core/json_util.hpp"
#include "core/log.hpp"
#include "rt/locks.hpp"
#include "tray/menu.hpp"
#include "tray/traffic_title.hpp"

namespace taloma::tray {

using nlohmann::json;

namespace {

const std::string kTrayTarget = log::module_target("tray");

core::AppError update_failed(std::string_view message, std::string_view reason) {
  return core::make_app_error("TRAY_UPDATE_FAILED", message, json{{"reason", reason}});
}

// The first finished refresh, the one of the tray's creation, keeps its menu.
bool tray_was_built(state::BridgeState& state) {
  auto menu = state.trayMenu.lock();
  return menu.poisoned || *menu.guard != nullptr;
}

}  // namespace

const SymbolCatalogue& symbol_catalogue(const shell::AppHandle& app) {
  static const FreedesktopSymbolCatalogue kDefault;
  if (auto managed = app.try_state<SymbolCatalogue>()) {
    // Managed state lives as long as the application, which outlives every refresh.
    return *managed;
  }
  return kDefault;
}

core::Status schedule_tray_refresh(const shell::AppHandle& app) {
  if (app.is_main_thread()) return refresh_tray(app);
  auto state = app.try_state<state::BridgeState>();
  if (state && state->quitting.load()) return {};
  auto posted = app.post([app] {
    if (auto st = refresh_tray(app); !st) {
      log::warn(kTrayTarget, "[tray] Failed to refresh on the main thread: {}", st.error().message);
    }
  });
  if (!posted) return std::unexpected(update_failed("Failed to schedule tray update on the main thread", posted.error().message));
  return {};
}

core::Status refresh_tray(const shell::AppHandle& app) {
  auto state_ptr = app.try_state<state::BridgeState>();
  if (!state_ptr) return {};
  auto& state = *state_ptr;
  if (state.quitting.load()) return {};
  auto refresh = state.trayRefresh.lock();
  if (refresh.poisoned) return std::unexpected(rt::bridge_state_lock_error(state::kTrayRefreshLabel));
  // Status changes of the setup hook come before the tray exists; building it shows them.
  if (!tray_by_id(app, kTrayId) && !tray_was_built(state)) return {};

  const TraySnapshot snapshot = build_tray_snapshot(state);
  {
    auto applied = state.lastTraySnapshot.lock();
    if (!applied.poisoned) {
      if (*applied.guard && **applied.guard == snapshot) return {};
      applied.guard->reset();
    }
  }
  auto render = build_tray_menu(state, snapshot, core::now_unix_ms());
  if (!render) return std::unexpected(std::move(render.error()));

  auto item = tray_by_id(app, kTrayId);
  if (!item) {
    if (state.quitting.load()) return {};
    return core::app_error("TRAY_NOT_INITIALIZED", "Tray icon is not initialized");
  }
  if (auto st = item->set_icon_with_as_template(std::move(render->icon), true); !st) {
    return std::unexpected(update_failed("Failed to update tray icon", st.error().message));
  }
  item->set_tooltip(render->tooltip);
  item->set_menu(render->menu);
  finish_tray_refresh(app, state, *item, render->menu, snapshot, "");
  return {};
}

void finish_tray_refresh(const shell::AppHandle& app, state::BridgeState& state, TrayItem& item,
                         std::shared_ptr<shell::Menu> menu, const TraySnapshot& snapshot, std::string_view context) {
  const SymbolPassInput input = symbol_pass_input(snapshot);
  std::size_t applied = 0;
  auto ran = app.post_and_wait([&] {
    auto attached = item.attached_menu();
    applied = apply_tray_menu_symbols(attached.get(), symbol_catalogue(app), input);
    item.notify_menu_changed();
  });
  if (!ran) {
    log::warn(kTrayTarget, "[tray] Failed to apply {} tray menu symbols{}: {}", log::kPlatformName, context,
              ran.error().message);
  } else if (applied == 0) {
    log::debug(kTrayTarget, "[tray] No {} tray menu symbols were applied", log::kPlatformName);
  }
  {
    auto stored = state.trayMenu.lock();
    if (!stored.poisoned) *stored.guard = std::make_shared<state::TrayMenu>(state::TrayMenu{std::move(menu)});
  }
  if (snapshot.state == state::VpnState::Connected) {
    start_traffic_title_task(app, state);
  } else {
    stop_traffic_title_task(state);
    schedule_traffic_title_update(app);
  }
  {
    auto stored = state.lastTraySnapshot.lock();
    if (!stored.poisoned) *stored.guard = std::make_shared<const TraySnapshot>(snapshot);
  }
}

core::Status sync_tray_node_latency(const shell::AppHandle& app, state::BridgeState& state, const json& payload) {
  std::map<std::string, std::uint64_t> latencies;
  if (auto entries = core::json_get(payload, "latencies"); entries && entries->is_object()) {
    for (const auto& [key, value] : entries->items()) {
      const auto id = core::trim_unicode(key);
      if (id.empty()) continue;
      std::uint64_t ms = 0;
      if (value.is_number_unsigned()) {
        ms = value.get<std::uint64_t>();
      } else if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v <= 0) continue;
        ms = static_cast<std::uint64_t>(v);
      } else {
        continue;
      }
      if (ms == 0) continue;
      latencies[std::string(id)] = ms;
    }
  }
  {
    auto locked = state.trayNodeLatency.lock();
    if (locked.poisoned) return std::unexpected(rt::bridge_state_lock_error(state::kTrayNodeLatencyLabel));
    *locked.guard = std::move(latencies);
  }
  return schedule_tray_refresh(app);
}

}  // namespace taloma::tray
