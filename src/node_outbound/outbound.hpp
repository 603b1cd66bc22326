#pragma once

// The service packages' nodes as engine outbounds: which product a selection names, which of its
// nodes pass the region filter, and which of those can be connected to. Pure JSON work.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "node_outbound/outbound_object.hpp"

namespace taloma::node_outbound {

// The package of that "sid" (an integer or a decimal text), else the first object whose "node" is
// a non-empty array; nullptr when none. Points into `packages`.
const nlohmann::json* find_product_by_sid(const nlohmann::json& packages, std::optional<std::int64_t> product_sid);

// One node record of a service package as one engine outbound; none when the node's type is not
// supported or its connection fields are incomplete (a port outside 1-65535 included). The node
// credential is the node's "uuid", else the package's.
std::optional<OutboundObject> build_outbound_object(const nlohmann::json& package, const nlohmann::json& node,
                                                    std::optional<std::string_view> domain_resolver);
// The same as a JSON document.
std::optional<nlohmann::json> build_node_outbound(const nlohmann::json& package, const nlohmann::json& node,
                                                  std::optional<std::string_view> domain_resolver);

// Which nodes of a list may become outbounds under their ids. The engine refuses a configuration
// with two outbounds of one tag, so the first node of an id claims it (whether or not it builds:
// the tray lists the first node of an id), and no node takes a tag the configuration already uses
// (`taken`) or one with a fixed role in every configuration: the four selectors, "auto", "direct"
// and "block".
class NodeIdClaims {
 public:
  explicit NodeIdClaims(std::span<const std::string> taken = {});
  // False for a node whose id is taken; a node without an id text is left to the builder.
  bool claim(const nlohmann::json& node);
  // The same for a node of that id text read (empty: none).
  bool claim_id(std::string_view id);

 private:
  std::unordered_set<std::string> taken_;
};

// Takes nodes from the front of `nodes` until one builds (with resolver "dns_resolver") and returns its
// id; none when the sequence runs out.
std::optional<std::string> next_buildable_node_id(std::span<const nlohmann::json* const>& nodes,
                                                  const nlohmann::json& package);

// The object elements of the package's "node" array, in place.
std::vector<const nlohmann::json*> product_nodes(const nlohmann::json& package);

// The node-filter country of a usage region text: "CN", "RU", "IR", none for "other" (and any other text).
std::optional<std::string_view> usage_region_country(std::string_view usage_region);

// The object elements of the package's "node" array without the nodes of the region's country,
// unless local nodes are enabled; they point into `package`.
std::vector<const nlohmann::json*> filter_nodes_by_region(const nlohmann::json& package,
                                                          bool local_nodes_enabled, std::string_view usage_region);

// Ids of the region-filtered nodes that can become outbounds, in package order, each id once and
// none of the reserved tags (NodeIdClaims); empty for a non-object.
std::vector<std::string> filtered_node_tags(const nlohmann::json& package, bool local_nodes_enabled,
                                            std::string_view usage_region);

// The warning for a node left out of a configuration.
void warn_skipped_node(const nlohmann::json& node);

// Pieces of the builders, exposed for their own tests.
std::optional<std::uint16_t> parse_port(std::string_view text);
std::optional<std::string> normalize_port_range(std::string_view piece);
std::string ss2022_key(std::string_view credential, std::size_t length);
nlohmann::json parse_network_settings(const nlohmann::json& node);
bool node_tls_enabled(const nlohmann::json& node);

}  // namespace taloma::node_outbound
