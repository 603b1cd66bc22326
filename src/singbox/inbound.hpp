#pragma once

// The inbounds of an engine configuration for the proxy mode: a local mixed proxy that sets the
// system proxy, or a TUN interface with automatic routes.

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace taloma::singbox {

inline constexpr std::string_view kTunAddress = "172.18.0.1/30";
inline constexpr int kMixedListenPort = 2080;

// The first inbound that type-matches `type_name` (its "type" then rewritten to it); else a new
// {"type": type_name} inserted at the front. The reference is valid until `inbounds` changes.
nlohmann::json& ensure_inbound_of_type(std::vector<nlohmann::json>& inbounds, std::string_view type_name);

// "auto_route" and "strict_route" true unless they hold a boolean; "stack" "system" unless it has a text.
void apply_tun_inbound_defaults(nlohmann::json& inbound);

// "route" (made an object when it is not one) gets "auto_detect_interface": true.
void set_route_auto_detect_interface(nlohmann::json& config);

// System proxy: TUN inbounds removed, one mixed inbound on 127.0.0.1:2080 unless the template
// chose a listen address or port. Otherwise TUN, with the route detecting the outgoing interface.
void apply_inbound_rules(nlohmann::json& config, bool system_proxy);

// "inbounds" holds an object whose "type" string equals `type_name` ignoring ASCII case (not trimmed).
bool config_has_inbound_type(const nlohmann::json& config, std::string_view type_name);

}  // namespace taloma::singbox
