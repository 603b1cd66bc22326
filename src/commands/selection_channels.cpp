/*
 * Reads and changes the stored selection. A get reconciles it first and returns the fitted result;
 * a set applies the page's patch and, if that changed something, announces it, refreshes the tray
 * and syncs the runtime selectors. Either way the reply is the resulting selection.
 */
#include "commands/selection_channels.hpp"

#include "control_api/selectors.hpp"
#include "core/log.hpp"
#include "selection/selection.hpp"

namespace taloma::commands {

namespace {
const std::string kCommandsTarget = log::module_target("commands");
}  // namespace

void register_selection_channels(ChannelTable& table) {
  table.add("selection:get", selection_get);
  table.add("selection:set", selection_set);
}

core::Result<nlohmann::json> selection_get(const ChannelCall& call) {
  // A change found here has already been saved, announced and sent to the tray.
  auto fitted = selection::reconcile_selection(shared_state(call));
  if (!fitted) return std::unexpected(std::move(fitted.error()));
  return selection::user_selection_to_json(fitted->first);
}

core::Result<nlohmann::json> selection_set(const ChannelCall& call) {
  auto applied = selection::apply_selection_patch(shared_state(call), call.payload);
  if (!applied) return std::unexpected(std::move(applied.error()));
  // These names refer into `applied`, which must stay alive and unmoved until the return.
  const auto& [chosen, changed] = *applied;
  // Everything below runs after the selection lock was released.
  if (changed) {
    selection::emit_selection_change(call.state, chosen);
    // Logged rather than returned, because the patch has already been applied.
    if (auto refreshed = call.state.links().schedule_tray_refresh(); !refreshed) {
      log::warn(kCommandsTarget, "[tray] Failed to refresh after selection change: {}",
                core::debug_string(refreshed.error()));
    }
    // The sync takes a shared handle, so it is skipped when the application manages no state.
    if (auto shared = call.app.try_state<state::BridgeState>()) {
      control_api::sync_runtime_selectors(shared, call.state.shared_client, "selection:set");
    }
  }
  return selection::user_selection_to_json(chosen);
}

}  // namespace taloma::commands
