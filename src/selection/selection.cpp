/*
 * Loads, fits and saves the user's choice of mode, product and node, so that callers get one that
 * matches the cached login and the settings. Reads go through load_effective_selection and changes
 * through apply_selection_patch; both pass through normalize_selection, which gathers packages and
 * settings for fit_selection, and both write only when the result differs from what was stored.
 * The load, fit and save must run as one unit under selectionLock, which reconcile_selection and
 * apply_selection_patch take. The job functions do the store work, and the task functions hand
 * them to the store task runner.
 */
#include "selection/selection.hpp"

#include <array>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "node_outbound/outbound.hpp"
#include "rt/store_task.hpp"
#include "store/store_tasks.hpp"

namespace taloma::selection {

using nlohmann::json;

namespace {

// Indexed by the value of ModeKey in both directions, so the order must follow the enumerators.
// These texts are also the stored form: renaming one makes selections saved under the old text
// read back as Smart.
constexpr std::array<std::string_view, 4> kModeTexts{"mode.direct", "mode.split", "mode.smart", "mode.global"};

const std::string kSelectionTarget = log::module_target("selection");

// A stop request while waiting for the lock means the caller is being torn down; it is reported
// like any other job that did not get to run.
core::AppError lock_wait_cancelled() { return rt::store_blocking_task_failed(); }

std::optional<std::int64_t> package_sid(const json& package) {
  return core::json_i64_lenient(core::json_get(package, "sid"), std::nullopt);
}

}  // namespace

std::string_view mode_key_text(ModeKey mode) { return kModeTexts.at(static_cast<std::size_t>(mode)); }

// The position of the match is the mode: "mode.global" sits at index 3 and gives Global, while
// "Mode.Global" matches nothing and gives the fallback.
ModeKey parse_mode_key(core::JsonRef value, ModeKey fallback) {
  if (!value || !value->is_string()) return fallback;
  const auto& text = value->get_ref<const std::string&>();
  for (std::size_t i = 0; i < kModeTexts.size(); ++i) {
    if (kModeTexts[i] == text) return static_cast<ModeKey>(i);
  }
  return fallback;
}

// A patch relies on the difference between leaving and clearing: without the member the stored
// node stays, while null or "  " removes it. " a " is read as "a".
std::optional<std::string> read_optional_node_id(core::JsonRef value, std::optional<std::string> fallback) {
  if (!value) return fallback;
  if (value->is_null()) return std::nullopt;
  if (!value->is_string()) return fallback;
  auto trimmed = core::trim_unicode(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

json user_selection_to_json(const UserSelection& selection) {
  json out = json::object();
  out["modeKey"] = std::string(mode_key_text(selection.modeKey));
  out["nodeId"] = selection.nodeId ? json(*selection.nodeId) : json(nullptr);
  out["productSid"] = selection.productSid ? json(*selection.productSid) : json(nullptr);
  return out;
}

// Each member is read on its own, so one unusable member does not cost the others.
UserSelection user_selection_from_json(const json& value) {
  UserSelection s;
  if (!value.is_object()) return s;
  s.modeKey = parse_mode_key(core::json_get(value, "modeKey"), ModeKey::Smart);
  s.nodeId = read_optional_node_id(core::json_get(value, "nodeId"), std::nullopt);
  s.productSid = core::json_i64_lenient(core::json_get(value, "productSid"), std::nullopt);
  return s;
}

core::Result<UserSelection> load_user_selection(store::StoreCache& cache) {
  auto stored = store::store_get_json(cache, store::kUserSelectionKey);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // A key that was never stored gives the default selection, and nothing is written for it.
  if (!*stored) return UserSelection{};
  return user_selection_from_json(**stored);
}

core::Status save_user_selection(store::StoreCache& cache, const UserSelection& selection) {
  return store::store_set_json(cache, store::SECURE_STORE, store::kUserSelectionKey,
                               user_selection_to_json(selection));
}

core::Result<UserSelection> load_selection_job(store::StoreCache& cache) { return load_user_selection(cache); }

core::Status save_selection_job(store::StoreCache& cache, const UserSelection& selection) {
  return save_user_selection(cache, selection);
}

core::Result<UserSelection> load_selection_task(std::shared_ptr<store::StoreCache> cache) {
  // Capturing the shared pointer by value keeps the store cache alive for as long as the job needs
  // it.
  return rt::run_store_task<UserSelection>([cache] { return load_selection_job(*cache); });
}

core::Status save_selection_task(std::shared_ptr<store::StoreCache> cache, UserSelection selection) {
  return rt::run_store_task<void>(
      [cache, selection = std::move(selection)] { return save_selection_job(*cache, selection); });
}

UserSelection fit_selection(const UserSelection& given, const json& packages, bool local_nodes_enabled,
                            UsageRegion usage_region) {
  const json* product = node_outbound::find_product_by_sid(packages, given.productSid);
  // A node means something only within its product, so losing the product drops the node as well.
  if (!product) return UserSelection{given.modeKey, std::nullopt, std::nullopt};

  // The sid is taken from the package that was found, not copied from the request.
  UserSelection fitted{given.modeKey, std::nullopt, package_sid(*product)};
  const auto eligible =
      node_outbound::filtered_node_tags(*product, local_nodes_enabled, usage_region_text(usage_region));
  if (given.nodeId) {
    const auto wanted = core::trim_unicode(*given.nodeId);
    if (!wanted.empty()) {
      for (const auto& id : eligible) {
        if (id == wanted) {
          fitted.nodeId = id;
          return fitted;
        }
      }
    }
  }
  // Reached when no node was asked for or the wanted one is not eligible. With eligible nodes "a"
  // and "b", a request for "b" is kept and one for "c" becomes "a"; with no eligible nodes the
  // product stays and the node is none.
  if (!eligible.empty()) fitted.nodeId = eligible.front();
  return fitted;
}

std::shared_ptr<store::StoreCache> store_cache_handle(const std::shared_ptr<state::BridgeState>& state) {
  // The aliasing constructor points at the member but shares ownership of the whole state, so a
  // task holding this handle keeps the state alive and the member is not deleted separately.
  return std::shared_ptr<store::StoreCache>(state, &state->storeCache);
}

core::Result<UserSelection> normalize_selection(const std::shared_ptr<state::BridgeState>& state,
                                                UserSelection selection) {
  auto cache = store_cache_handle(state);
  auto session = store::load_login_cache_task(cache);
  if (!session) return std::unexpected(std::move(session.error()));
  // Logged out, there are no packages to fit against, and fitting anyway would wipe the stored
  // product and node.
  if (!*session) return selection;
  auto settings = load_user_settings_synced_task(*state, cache);
  if (!settings) return std::unexpected(std::move(settings.error()));
  // Points into the session document, so it is valid only while `session` lives.
  const json* packages = core::json_get(**session, "packages");
  // A named constant makes both branches of the conditional below lvalues of the same type, so the
  // packages are passed by reference, not copied.
  static const json kNoPackages = json::array();
  return fit_selection(selection, packages && packages->is_array() ? *packages : kNoPackages,
                       settings->localNodesEnabled, settings->usageRegion);
}

core::Result<std::pair<UserSelection, bool>> load_effective_selection(
    const std::shared_ptr<state::BridgeState>& state) {
  auto cache = store_cache_handle(state);
  auto stored = load_selection_task(cache);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Passes a copy, because the stored value is still needed for the comparison below.
  auto effective = normalize_selection(state, *stored);
  if (!effective) return std::unexpected(std::move(effective.error()));
  const bool changed = *effective != *stored;
  if (changed) {
    // A failed save fails the whole call, so a caller is not given a fitted selection that the
    // store does not hold.
    if (auto saved = save_selection_task(cache, *effective); !saved) return std::unexpected(std::move(saved.error()));
  }
  return std::pair{std::move(*effective), changed};
}

core::Result<std::pair<UserSelection, bool>> reconcile_selection(const std::shared_ptr<state::BridgeState>& state) {
  // Declared outside the block so that the lock is released before the event and the tray refresh;
  // whatever those trigger can take selectionLock without waiting for this call.
  core::Result<std::pair<UserSelection, bool>> outcome;
  {
    auto guard = state->selectionLock.lock();
    if (!guard) return std::unexpected(lock_wait_cancelled());
    outcome = load_effective_selection(state);
  }
  if (!outcome) return outcome;
  if (outcome->second) {
    emit_selection_change(*state, outcome->first);
    // The selection is already saved by now, so a tray failure is logged and does not change the
    // result.
    if (auto refreshed = state->links().schedule_tray_refresh(); !refreshed) {
      log::warn(kSelectionTarget, "[tray] Failed to refresh after selection reconciliation: {}",
                core::debug_string(refreshed.error()));
    }
  }
  return outcome;
}

core::Result<std::pair<UserSelection, bool>> apply_selection_patch(const std::shared_ptr<state::BridgeState>& state,
                                                                   const json& patch) {
  // Held until return. Without it two patches could load the same selection, and the later save
  // would undo the earlier one.
  auto guard = state->selectionLock.lock();
  if (!guard) return std::unexpected(lock_wait_cancelled());
  auto cache = store_cache_handle(state);
  auto current = load_selection_task(cache);
  if (!current) return std::unexpected(std::move(current.error()));

  UserSelection candidate = *current;
  if (patch.is_object()) {
    candidate.modeKey = parse_mode_key(core::json_get(patch, "modeKey"), current->modeKey);
    // Clearing the node does not always leave it empty: {"nodeId": null} makes the candidate's
    // node none, and the fit then picks the product's first eligible node, if there is one.
    candidate.nodeId = read_optional_node_id(core::json_get(patch, "nodeId"), current->nodeId);
    candidate.productSid = core::json_i64_lenient(core::json_get(patch, "productSid"), current->productSid);
  }
  auto normalized = normalize_selection(state, std::move(candidate));
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  // Against what was stored, not against the candidate: a patch the fit undoes is no change.
  const bool changed = *normalized != *current;
  if (changed) {
    if (auto saved = save_selection_task(cache, *normalized); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
  }
  return std::pair{std::move(*normalized), changed};
}

void emit_selection_change(state::BridgeState& state, const UserSelection& selection) {
  json payload = json::object();
  payload["selection"] = user_selection_to_json(selection);
  payload["ts"] = core::now_unix_ms();
  (void)state.links().emit("selection:onChange", payload);
}

}  // namespace taloma::selection
