/*
 * Reads and patches the user settings. settings_set holds settingsLock while it loads, merges,
 * updates the launch registration and saves, then releases it and brings the selection, runtime
 * selectors and tray in line. Failures up to the save go back to the page; a failed selection fit
 * or tray refresh is only logged, since the record is already stored.
 */
#include "commands/settings_channels.hpp"

#include "control_api/selectors.hpp"
#include "core/log.hpp"
#include "rt/store_task.hpp"
#include "selection/selection.hpp"
#include "selection/settings.hpp"

namespace taloma::commands {

namespace {
const std::string kCommandsTarget = log::module_target("commands");
}  // namespace

void register_settings_channels(ChannelTable& table) {
  table.add("settings:get", settings_get);
  table.add("settings:set", settings_set);
}

core::Result<nlohmann::json> settings_get(const ChannelCall& call) {
  auto state = shared_state(call);
  auto settings = selection::load_user_settings_synced_task(*state, selection::store_cache_handle(state));
  if (!settings) return std::unexpected(std::move(settings.error()));
  return selection::user_settings_to_json(*settings);
}

core::Result<nlohmann::json> settings_set(const ChannelCall& call) {
  auto state = shared_state(call);
  auto cache = selection::store_cache_handle(state);

  // Load, merge and save as one step: each patch merges into the record the previous one saved.
  // Released before the selection fit, which takes the selection lock.
  auto settings_guard = state->settingsLock.lock();
  if (!settings_guard) return std::unexpected(rt::store_blocking_task_failed());
  auto current = selection::load_user_settings_synced_task(*state, cache);
  if (!current) return std::unexpected(std::move(current.error()));
  // `current` is kept beside `next`: it supplies the rollback value and the baseline for the
  // comparisons below.
  const selection::UserSettings next = selection::merge_settings_patch(*current, call.payload);

  const bool flag_changed = next.launchOnStartup != current->launchOnStartup;
  if (flag_changed) {
    // Done ahead of the save, so a refused registration leaves the stored record as it was.
    if (auto applied = selection::apply_launch_on_startup(*state, next.launchOnStartup); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
  }

  // Saved on every call, changed or not.
  if (auto saved = selection::save_user_settings_task(cache, next); !saved) {
    // Undoes only what this call did: if the flag went from false to true, false is applied again.
    // The page gets the save error even when the undo fails as well.
    if (flag_changed) {
      if (auto undone = selection::apply_launch_on_startup(*state, current->launchOnStartup); !undone) {
        log::warn(kCommandsTarget, "[autostart] Failed to rollback launch on startup after settings write failure: {}",
                  core::debug_string(undone.error()));
      }
    }
    return std::unexpected(std::move(saved.error()));
  }
  // Explicit, because the guard's scope otherwise runs to the end of the function.
  settings_guard->release();

  // A patch that leaves the filter country the same skips the fit.
  if (selection::node_filter_country(*current) != selection::node_filter_country(next)) {
    if (auto fitted = selection::reconcile_selection(state); !fitted) {
      log::warn(kCommandsTarget, "[selection] Failed to reconcile after settings change: {}",
                core::debug_string(fitted.error()));
    }
  }
  if (selection::settings_differ(*current, next)) {
    if (auto shared = call.app.try_state<state::BridgeState>()) {
      control_api::sync_runtime_selectors(shared, call.state.shared_client, "settings:set");
    }
  }
  // Runs after each successful save, even when no setting differs.
  if (auto refreshed = call.state.links().schedule_tray_refresh(); !refreshed) {
    log::warn(kCommandsTarget, "[tray] Failed to refresh after settings change: {}",
              core::debug_string(refreshed.error()));
  }

  // Read with the lock released, so a patch saved by another call in the meantime can show in this
  // reply.
  auto reread = selection::load_user_settings_synced_task(*state, cache);
  if (!reread) return std::unexpected(std::move(reread.error()));
  return selection::user_settings_to_json(*reread);
}

}  // namespace taloma::commands
