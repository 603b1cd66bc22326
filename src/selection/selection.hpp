#pragma once

// The user's routing mode, product and node. What is stored may be stale (packages change at every
// login, the region filter hides nodes), so it is fitted to the cached login and the settings
// before it is shown, saved after a change or used for a connection.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "core/json_util.hpp"
#include "selection/settings.hpp"
#include "state/bridge_state.hpp"
#include "store/kv_store.hpp"

namespace taloma::selection {

enum class ModeKey : std::uint8_t { Direct, Split, Smart, Global };

// "mode.direct", "mode.split", "mode.smart", "mode.global".
std::string_view mode_key_text(ModeKey mode);

struct UserSelection {
  ModeKey modeKey = ModeKey::Smart;
  std::optional<std::string> nodeId;  // never blank, never with surrounding white space
  std::optional<std::int64_t> productSid;

  // Decides whether a selection "changed".
  bool operator==(const UserSelection&) const = default;
};

// Only one of the four texts, exactly, picks a mode.
ModeKey parse_mode_key(core::JsonRef value, ModeKey fallback);
// Absent or another type: the fallback; null: none; a string: its trimmed text, none when blank.
std::optional<std::string> read_optional_node_id(core::JsonRef value, std::optional<std::string> fallback);

// {"modeKey", "nodeId" (string or null), "productSid" (integer or null)}.
nlohmann::json user_selection_to_json(const UserSelection& selection);
// Lenient read of a stored value: a non-object gives the default selection.
UserSelection user_selection_from_json(const nlohmann::json& value);

core::Result<UserSelection> load_user_selection(store::StoreCache& cache);
core::Status save_user_selection(store::StoreCache& cache, const UserSelection& selection);
core::Result<UserSelection> load_selection_job(store::StoreCache& cache);
core::Status save_selection_job(store::StoreCache& cache, const UserSelection& selection);
core::Result<UserSelection> load_selection_task(std::shared_ptr<store::StoreCache> cache);
core::Status save_selection_task(std::shared_ptr<store::StoreCache> cache, UserSelection selection);

// The fit itself, over the login session's "packages": the product must exist (as
// node_outbound::find_product_by_sid finds it) and the node must be one of its eligible nodes
// (region-filtered and buildable). The mode is never changed.
UserSelection fit_selection(const UserSelection& given, const nlohmann::json& packages, bool local_nodes_enabled,
                            UsageRegion usage_region);

std::shared_ptr<store::StoreCache> store_cache_handle(const std::shared_ptr<state::BridgeState>& state);

// Without a cached login the selection comes back unchanged and the settings are not read.
core::Result<UserSelection> normalize_selection(const std::shared_ptr<state::BridgeState>& state,
                                                UserSelection selection);
// Load, fit, and save when the fit changed it. Takes no lock.
core::Result<std::pair<UserSelection, bool>> load_effective_selection(const std::shared_ptr<state::BridgeState>& state);

// Under `selectionLock`: fits the stored selection; a change is announced here.
core::Result<std::pair<UserSelection, bool>> reconcile_selection(const std::shared_ptr<state::BridgeState>& state);
// Under `selectionLock`: merges the usable members of `patch` into the stored selection, fits and
// saves it. The event and the tray refresh are left to the caller.
core::Result<std::pair<UserSelection, bool>> apply_selection_patch(const std::shared_ptr<state::BridgeState>& state,
                                                                   const nlohmann::json& patch);

// "selection:onChange" {selection, ts} through the state's links; a failed emit is ignored.
void emit_selection_change(state::BridgeState& state, const UserSelection& selection);

}  // namespace taloma::selection
