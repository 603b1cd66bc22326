#pragma once

// The engine configuration of one connection, rewritten from a region template for the user's
// product, nodes, settings and selection. A pure transformation of JSON values: it reads no file,
// keeps nothing between calls, and only logs the nodes it has to leave out.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"

namespace taloma::selection {
struct UserSettings;
struct UserSelection;
enum class ModeKey : std::uint8_t;
enum class UsageRegion : std::uint8_t;
}  // namespace taloma::selection

namespace taloma::singbox {

// The render inputs that do not come from the stores.
struct RenderOptions {
  std::filesystem::path app_data_dir;  // the engine's cache file lies below it
  std::string platform = "darwin";     // the TUN rules are those of this platform
  std::optional<std::string> external_controller;
  std::optional<std::string> control_api_secret;
  bool ipv6_available = true;  // false strips IPv6 addresses
};

struct RenderedSingboxConfig {
  std::optional<std::int64_t> sid;
  std::string config_text;
  std::optional<std::string> node_id;  // the chosen node, whether or not its outbound could be built
  std::string local_nodes;             // "on" / "off", likewise the next two
  std::string ad_block;
  std::string privacy;
  bool has_tun = false;
  bool has_mixed = false;
  selection::UsageRegion region{};
  selection::ModeKey mode{};
};

// None: the login session has no usable package (not an error; the caller reports it).
using RenderOutcome = core::Result<std::optional<RenderedSingboxConfig>>;

// Consumes the template. A node is left out (with a warning) when it cannot be built, when an
// earlier node of the product has its id, or when its id is a reserved or template tag.
// Errors: SINGBOX_TEMPLATE_INVALID (root not an object, unencodable result),
// SINGBOX_CONFIG_NOT_FOUND when no node of the product is left ({"nodes", "inUsageRegion"}, the
// message naming the cause), and the secure DNS errors, unchanged.
RenderOutcome render_singbox_config(const nlohmann::json& login_session, const selection::UserSettings& settings,
                                    const selection::UserSelection& selection, nlohmann::json template_doc,
                                    const RenderOptions& options);

// node_outbound::find_product_by_sid over the session's "packages"; nullptr unless it finds an object.
const nlohmann::json* find_selected_product(const nlohmann::json& login_session,
                                            std::optional<std::int64_t> product_sid);

// Byte order of the nodes' "id" text reads, an absent id counting as the empty text.
bool compare_node_ids(const nlohmann::json& a, const nlohmann::json& b);

struct SelectorDefault {
  std::string_view selector;
  std::string outbound;
  bool operator==(const SelectorDefault&) const = default;
};

// Defaults of "selectorMain", "selectorOther", "selectorAD", "selectorPrivacy", in that order. The
// chosen node counts only when it is among `outbound_tags`; an absent list (unlike an empty one)
// takes the chosen node as it is and counts "auto" as present.
std::array<SelectorDefault, 4> selector_defaults_for_mode(selection::ModeKey mode,
                                                          std::optional<std::string_view> chosen_node_id,
                                                          std::optional<std::span<const std::string>> outbound_tags,
                                                          bool ad_block, bool privacy);

// The first outbound tagged `group_tag` gets the node tags it lacks after its members (`node_tags`
// distinct from each other); false (and nothing changed) when there is none.
bool append_node_tags_to_group(std::vector<nlohmann::json>& outbounds, std::string_view group_tag,
                               std::span<const std::string> node_tags);

// The array without the strings holding ":"; other elements are kept.
nlohmann::json filter_ipv4_addresses(const nlohmann::json& array);

// Pretty JSON, two spaces per level, sorted keys, one trailing "\n"; the same value always gives
// the same bytes. SINGBOX_TEMPLATE_INVALID with `message` and {"reason"} when it cannot be written.
core::Result<std::string> encode_config_json(const nlohmann::json& value, std::string_view message);

}  // namespace taloma::singbox
