/*
 * Turns the cached login session into two JSON views for the page and into the tray's node lists,
 * and tells whether two node lists really differ. load_session_view drives the first part: it
 * reads the cache, hands the session to a view builder, then fills the tray's lists from that same
 * session, or empties them when the builder gives nothing. Both builders pass the session through
 * usable_session before they read a field. The comparison works on copies: it strips display-only
 * members, sorts by id and compares pair by pair.
 */
#include "auth/views.hpp"

#include <algorithm>
#include <set>
#include <string>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "auth/session.hpp"
#include "core/json_util.hpp"
#include "core/log.hpp"
#include "runtime_config/record.hpp"
#include "rt/locks.hpp"
#include "store/store_tasks.hpp"

namespace taloma::auth {

using nlohmann::json;

namespace {

const std::string& commands_target() {
  static const std::string target = log::module_target("commands");
  return target;
}

// The root locale keeps the result the same on every system: "fi" becomes "FI", where Turkish
// rules would give a dotted capital I.
std::string upper_case(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toUpper(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

bool is_display_only(std::string_view key) {
  return std::find(kDisplayOnlyNodeKeys.begin(), kDisplayOnlyNodeKeys.end(), key) != kDisplayOnlyNodeKeys.end();
}

// Both views need an object with a user e-mail and a packages hash.
bool usable_session(const json& session) {
  if (!session.is_object()) return false;
  const json* user = core::json_get(session, "user");
  if (user == nullptr || !user->is_object()) return false;
  if (!core::json_str(core::json_get(*user, "email"))) return false;
  return core::json_str(core::json_get(session, "packagesHash")).has_value();
}

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace

std::optional<json> session_summary_json(const std::optional<json>& session) {
  if (!session || !usable_session(*session)) return std::nullopt;
  // at() cannot throw here, since usable_session has found "user" to be an object.
  // user_summary_json applies its own test to the e-mail, so its result is checked as well.
  auto user = user_summary_json(session->at("user"));
  if (!user) return std::nullopt;
  json view = json::object();
  view["packagesHash"] = *core::json_string(core::json_get(*session, "packagesHash"));
  view["purchasableProducts"] = purchasable_products_value(core::json_get(*session, "purchasableProducts"));
  view["serverTimezone"] = optional_text(core::json_string(core::json_get(*session, "serverTimezone")));
  view["user"] = std::move(*user);
  return view;
}

std::optional<json> session_packages_json(const std::optional<json>& session) {
  if (!session || !usable_session(*session)) return std::nullopt;
  // This has its own rule, a non-blank "packagesHash", so it may still refuse a session that
  // passed the gate.
  auto fields = session_packages_fields(*session);
  if (!fields) return std::nullopt;
  json view = json::object();
  view["dynamicRateCases"] = std::move(fields->dynamicRateCases);
  view["packages"] = std::move(fields->packages);
  view["packagesHash"] = std::move(fields->packagesHash);
  view["responseAt"] = std::move(fields->responseAt);
  view["serverTimezone"] = optional_text(fields->serverTimezone);
  return view;
}

core::Result<json> load_session_view(const std::shared_ptr<state::BridgeState>& state,
                                     const SessionViewBuilder& builder) {
  store::StoreCacheHandle cache(state, &state->storeCache);
  auto cached = store::load_login_cache_task(cache);
  // A failed read leaves before the tray is touched, so its lists stay as they were.
  if (!cached) return std::unexpected(std::move(cached.error()));
  auto view = builder(*cached);
  if (!view) {
    // An empty cache and a stored session the builder refused both arrive here; only the second
    // leaves something to delete.
    if (cached->has_value()) {
      if (auto cleared = store::clear_login_cache_task(cache); !cleared) return std::unexpected(cleared.error());
    }
    if (auto updated = update_tray_package_nodes(*state, std::nullopt); !updated) {
      log::warn(commands_target(), "[tray] Failed to clear cached login nodes: {}", core::debug_string(updated.error()));
    }
    return json(nullptr);
  }
  // The tray is fed from the whole session, not from the view, because the summary view carries no
  // packages.
  if (auto updated = update_tray_package_nodes(*state, *cached); !updated) {
    log::warn(commands_target(), "[tray] Failed to update cached login nodes: {}", core::debug_string(updated.error()));
  }
  return std::move(*view);
}

// Adds one entry for each element of "packages", in order, even for one that is no object or has
// no nodes, so positions match the session. For [{"sid": 7, "node": [{"id": "a"}, {"id": "a"}]},
// 5] the result has two entries: sid 7 with one node, then an empty one.
state::TrayPackageNodes tray_package_nodes(const std::optional<json>& session) {
  state::TrayPackageNodes out;
  if (!session) return out;
  const json* packages = core::json_get(*session, "packages");
  if (packages == nullptr || !packages->is_array()) return out;
  for (const auto& package : *packages) {
    state::TrayPackage entry;
    if (package.is_object()) {
      entry.sid = core::json_i64_lenient(core::json_get(package, "sid"), std::nullopt);
      const json* nodes = core::json_get(package, "node");
      std::set<std::string> seen;
      if (nodes != nullptr && nodes->is_array()) {
        for (const auto& node : *nodes) {
          if (!node.is_object()) continue;
          auto id = core::json_string(core::json_get(node, "id"));
          // The first node with an id wins and later ones are dropped. The set belongs to one
          // package, so the same id may appear again in another.
          if (!id || !seen.insert(*id).second) continue;
          auto name = core::json_string(core::json_get(node, "name"));
          std::optional<std::string> country;
          if (auto text = core::json_str(core::json_get(node, "country"))) country = upper_case(*text);
          entry.nodes.push_back(state::TrayNode{*id, name ? std::move(*name) : *id, std::move(country)});
        }
      }
    }
    out.packages.push_back(std::move(entry));
  }
  return out;
}

core::Status update_tray_package_nodes(state::BridgeState& state, const std::optional<json>& session) {
  // The lists are built before the lock is taken, so it is held only for the pointer swap. The
  // pointee is const and is replaced as a whole, never edited in place.
  auto next = std::make_shared<const state::TrayPackageNodes>(tray_package_nodes(session));
  auto locked = state.trayPackageNodes.lock();
  if (locked.poisoned) return std::unexpected(rt::bridge_state_lock_error(state::kTrayPackageNodesLabel));
  *locked.guard = std::move(next);
  return {};
}

std::optional<NodeList> product_package_nodes(const json& session, std::optional<std::int64_t> sid) {
  const json* packages = core::json_get(session, "packages");
  if (packages == nullptr || !packages->is_array()) return std::nullopt;
  const json* chosen = nullptr;
  if (sid) {
    for (const auto& package : *packages) {
      // A package without a readable sid yields an empty optional, which never equals the set one.
      if (package.is_object() && core::json_i64_lenient(core::json_get(package, "sid"), std::nullopt) == sid) {
        chosen = &package;
        break;
      }
    }
  }
  // Also reached when a sid was given but matched nothing: asked for 9, with package 7 empty and
  // package 8 holding nodes, the answer is the nodes of 8. A package matched by sid is kept even
  // without nodes and then gives an empty list, not none.
  if (chosen == nullptr) {
    for (const auto& package : *packages) {
      const json* nodes = core::json_get(package, "node");
      if (nodes != nullptr && nodes->is_array() && !nodes->empty()) {
        chosen = &package;
        break;
      }
    }
  }
  if (chosen == nullptr) return std::nullopt;
  NodeList out;
  const json* nodes = core::json_get(*chosen, "node");
  if (nodes != nullptr && nodes->is_array()) {
    for (const auto& node : *nodes) {
      if (node.is_object()) out.push_back(node);
    }
  }
  return out;
}

// Works by exclusion, so a member unknown to the display-only list counts as part of the node:
// {"id": "a", "name": "x", "port": 443} becomes {"id": "a", "port": 443}.
json node_extra_fields(const json& node) {
  json out = json::object();
  if (!node.is_object()) return out;
  for (const auto& [key, value] : node.items()) {
    if (!is_display_only(key)) out[key] = value;
  }
  return out;
}

NodeList node_fingerprints(const NodeList& nodes) {
  NodeList out;
  out.reserve(nodes.size());
  for (const auto& node : nodes) out.push_back(node_extra_fields(node));
  return out;
}

std::strong_ordering compare_by_id(const json& a, const json& b) {
  auto id = [](const json& node) -> std::string_view {
    const json* value = core::json_get(node, "id");
    return value != nullptr && value->is_string() ? std::string_view(value->get_ref<const std::string&>())
                                                  : std::string_view();
  };
  return id(a) <=> id(b);
}

bool node_lists_differ(const NodeList& a, const NodeList& b) {
  if (a.size() != b.size()) return true;
  // "id" is not a display-only key, so it survives the stripping and the sort below can still use
  // it.
  auto left = node_fingerprints(a);
  auto right = node_fingerprints(b);
  auto by_id = [](const json& x, const json& y) { return compare_by_id(x, y) < 0; };
  // Nodes with equal ids keep their incoming order, so two such nodes with different contents
  // count as a difference when they swap places. The equal sizes checked above make right[i] valid
  // in the loop.
  std::stable_sort(left.begin(), left.end(), by_id);
  std::stable_sort(right.begin(), right.end(), by_id);
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (!runtime_config::json_structurally_equal(left[i], right[i])) return true;
  }
  return false;
}

}  // namespace taloma::auth
