#pragma once

// Small JSON reads and edits shared by the node outbounds and the engine configuration.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_util.hpp"

namespace taloma::node_outbound {

// Lower-cases a text for comparison with ASCII keywords ("vless", "reality", "tun"). For that use it
// equals full Unicode lower-casing: the only non-ASCII character whose lower case is ASCII is the
// Kelvin sign (to "k"); every other non-ASCII character is left as it is and can never match.
std::string keyword_lowercase(std::string_view text);

// The text read of obj[key], lower-cased as above.
std::optional<std::string> json_lower_string(const nlohmann::json& obj, std::string_view key);

// The text read of obj "type", lower-cased, equals `lower_name`.
bool json_type_equals(const nlohmann::json& obj, std::string_view lower_name);

// Copies of the object elements of the array obj[key], in order; empty when it is not an array.
std::vector<nlohmann::json> json_object_items(const nlohmann::json& obj, std::string_view key);
nlohmann::json objects_to_json_array(const std::vector<nlohmann::json>& items);

// `obj` must be an object (or null, which becomes one).
void json_set_string(nlohmann::json& obj, std::string_view key, std::string_view text);
void json_set_owned_string(nlohmann::json& obj, std::string_view key, std::string text);
void json_set_i64(nlohmann::json& obj, std::string_view key, std::int64_t number);

// The text reads of the elements of the array obj[key], absent ones dropped, duplicates kept.
std::vector<std::string> json_string_list(const nlohmann::json& obj, std::string_view key);
nlohmann::json strings_to_json_array(const std::vector<std::string>& items);

// Appends unless an equal text (byte equality) is already there.
void push_unique(std::vector<std::string>& list, std::string_view text);

// Any JSON number as a float; with allow_text also a trimmed decimal float text. Finite only.
std::optional<double> json_number_as_f64(core::JsonRef value, bool allow_text);

// Every character an ASCII digit; true for the empty text.
bool is_all_digits(std::string_view text);

// The rule's "outbound" is "selectorMain", as a text or among a list of texts.
bool rule_targets_selector_main(const nlohmann::json& rule);

// The rule's "rule_set" as a one-element list when it is a text, else its list of texts.
std::vector<std::string> rule_set_tags(const nlohmann::json& rule);

}  // namespace taloma::node_outbound
