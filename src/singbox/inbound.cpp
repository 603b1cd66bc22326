/*
 * Rewrites the "inbounds" list of a JSON configuration in place for one of two modes.
 * apply_inbound_rules picks the mode; the mode takes the inbounds out into a vector, finds or
 * inserts the one it needs, replaces field values it cannot use and stores the vector back as a
 * new array. Changes made to the vector after that write-back would not reach the configuration.
 */
#include "singbox/inbound.hpp"

#include <algorithm>

#include "core/json_util.hpp"
#include "node_outbound/json_edit.hpp"

namespace taloma::singbox {

using nlohmann::json;
using node_outbound::json_object_items;
using node_outbound::json_set_i64;
using node_outbound::json_set_string;
using node_outbound::json_type_equals;
using node_outbound::objects_to_json_array;

namespace {

bool has_text(const json& obj, std::string_view key) { return core::json_str(core::json_get(obj, key)).has_value(); }

bool is_boolean(const json& obj, std::string_view key) {
  auto field = core::json_get(obj, key);
  return field != nullptr && field->is_boolean();
}

// The JSON library stores parsed non-negative integers as unsigned, but a value set from a signed
// C++ integer as signed, so both kinds are accepted. 2080 passes either way; -1, 2080.0 and "2080"
// do not.
bool is_non_negative_integer(core::JsonRef value) {
  if (value == nullptr) return false;
  if (value->is_number_unsigned()) return true;
  return value->is_number_integer() && value->get<json::number_integer_t>() >= 0;
}

// This form of std::equal compares the lengths as well, so a prefix is no match: "TUN" equals
// "tun", "tun2" does not.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

void apply_system_proxy_inbound(json& config) {
  std::vector<json> inbounds = json_object_items(config, "inbounds");
  // Has to come before the reference below is taken, because erasing shifts elements and would
  // invalidate it.
  std::erase_if(inbounds, [](const json& inbound) { return json_type_equals(inbound, "tun"); });
  json& mixed = ensure_inbound_of_type(inbounds, "mixed");
  if (!has_text(mixed, "tag")) json_set_string(mixed, "tag", "mixed-in");
  if (!has_text(mixed, "listen")) json_set_string(mixed, "listen", "127.0.0.1");
  if (!is_non_negative_integer(core::json_get(mixed, "listen_port"))) json_set_i64(mixed, "listen_port", kMixedListenPort);
  // Set whatever the template says, unlike the three fields above, which keep a usable value.
  mixed["set_system_proxy"] = true;
  config["inbounds"] = objects_to_json_array(inbounds);
}

void apply_tun_inbound(json& config) {
  std::vector<json> inbounds = json_object_items(config, "inbounds");
  json& tun = ensure_inbound_of_type(inbounds, "tun");
  if (!has_text(tun, "tag")) json_set_string(tun, "tag", "tun-in");
  auto address = core::json_get(tun, "address");
  // A non-empty array from the template stays as it is; a missing field, a plain string or []
  // gives way to the single default.
  if (address == nullptr || !address->is_array() || address->empty()) tun["address"] = json::array({std::string(kTunAddress)});
  apply_tun_inbound_defaults(tun);
  config["inbounds"] = objects_to_json_array(inbounds);
  set_route_auto_detect_interface(config);
}

}  // namespace

json& ensure_inbound_of_type(std::vector<json>& inbounds, std::string_view type_name) {
  for (auto& inbound : inbounds) {
    if (json_type_equals(inbound, type_name)) {
      json_set_string(inbound, "type", type_name);
      return inbound;
    }
  }
  json fresh = json::object();
  json_set_string(fresh, "type", type_name);
  // The insertion may move the whole vector to new memory, so the result comes from the returned
  // iterator.
  return *inbounds.insert(inbounds.begin(), std::move(fresh));
}

void apply_tun_inbound_defaults(json& inbound) {
  if (!is_boolean(inbound, "auto_route")) inbound["auto_route"] = true;
  if (!is_boolean(inbound, "strict_route")) inbound["strict_route"] = true;
  if (!has_text(inbound, "stack")) json_set_string(inbound, "stack", "system");
}

void set_route_auto_detect_interface(json& config) {
  auto route = core::json_get(config, "route");
  // Indexing a string or an array by key would throw, so such a value is replaced first. An
  // existing object keeps its other keys.
  if (route == nullptr || !route->is_object()) config["route"] = json::object();
  config["route"]["auto_detect_interface"] = true;
}

void apply_inbound_rules(json& config, bool system_proxy) {
  if (system_proxy) {
    apply_system_proxy_inbound(config);
  } else {
    apply_tun_inbound(config);
  }
}

bool config_has_inbound_type(const json& config, std::string_view type_name) {
  auto inbounds = core::json_get(config, "inbounds");
  if (inbounds == nullptr || !inbounds->is_array()) return false;
  return std::any_of(inbounds->begin(), inbounds->end(), [&](const json& inbound) {
    auto type = core::json_get(inbound, "type");
    return type != nullptr && type->is_string() && ascii_iequals(type->get_ref<const std::string&>(), type_name);
  });
}

}  // namespace taloma::singbox
