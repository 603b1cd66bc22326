#pragma once

// The page's two views of the cached login session, the tray's node lists that follow the same
// cache, and the comparison that tells whether a refresh changed the nodes of a product.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "state/bridge_state.hpp"
#include "state/tray_package_nodes.hpp"

namespace taloma::auth {

// Node members that only affect what users see; a change of them is not a change of the node.
inline constexpr std::array<std::string_view, 12> kDisplayOnlyNodeKeys = {
    "name",         "client_port", "backend_port", "traffic_rate", "dynamic_rate_case", "country",
    "limit",        "speed_limit", "last_online",  "online",       "tag",               "node_type"};

using NodeList = std::vector<nlohmann::json>;
using SessionViewBuilder = std::function<std::optional<nlohmann::json>(const std::optional<nlohmann::json>&)>;

// {packagesHash, purchasableProducts, serverTimezone, user}; none for an unusable session.
std::optional<nlohmann::json> session_summary_json(const std::optional<nlohmann::json>& session);
// {dynamicRateCases, packages, packagesHash, responseAt, serverTimezone}; none likewise.
std::optional<nlohmann::json> session_packages_json(const std::optional<nlohmann::json>& session);

// The view of the cached session, or null. A cache that gives no view is deleted; the tray's
// node lists follow the cache either way (their failure is only logged).
core::Result<nlohmann::json> load_session_view(const std::shared_ptr<state::BridgeState>& state,
                                               const SessionViewBuilder& builder);

// The tray's lists for a session (empty for none).
state::TrayPackageNodes tray_package_nodes(const std::optional<nlohmann::json>& session);
// Replaces the tray's lists; WEVRA_BRIDGE_STATE_LOCK_FAILED {"state": "trayPackageNodes"} when its
// lock is poisoned, and the old lists stay. Asks for no tray rebuild.
core::Status update_tray_package_nodes(state::BridgeState& state, const std::optional<nlohmann::json>& session);

// Copies of the node objects of the product's package (the package with that sid, else the
// first with nodes); none when no package qualifies.
std::optional<NodeList> product_package_nodes(const nlohmann::json& session, std::optional<std::int64_t> sid);

// The node's entries whose key is not display-only.
nlohmann::json node_extra_fields(const nlohmann::json& node);
NodeList node_fingerprints(const NodeList& nodes);
// Byte order of the raw "id" texts (a missing or non-text id counts as the empty text).
std::strong_ordering compare_by_id(const nlohmann::json& a, const nlohmann::json& b);
// True when the lists hold different nodes, ignoring order and display-only members.
bool node_lists_differ(const NodeList& a, const NodeList& b);

}  // namespace taloma::auth
