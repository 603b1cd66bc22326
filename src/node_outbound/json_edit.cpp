#include "node_outbound/json_edit.hpp"

#include <algorithm>
#include <cmath>

namespace taloma::node_outbound {

using nlohmann::json;

std::string keyword_lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> json_lower_string(const json& obj, std::string_view key) {
  auto text = core::json_str(core::json_get(obj, key));
  if (!text) return std::nullopt;
  return keyword_lowercase(*text);
}

bool json_type_equals(const json& obj, std::string_view lower_name) {
  auto type = json_lower_string(obj, "type");
  return type && *type == lower_name;
}

std::vector<json> json_object_items(const json& obj, std::string_view key) {
  std::vector<json> out;
  auto field = core::json_get(obj, key);
  if (field == nullptr || !field->is_array()) return out;
  for (const auto& item : *field) {
    if (item.is_object()) out.push_back(item);
  }
  return out;
}

json objects_to_json_array(const std::vector<json>& items) {
  json out = json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

namespace {

// Sets obj[key] without building a null member first and assigning over it.
void set_member(json& obj, std::string_view key, json value) {
  if (obj.is_null()) obj = json::object();
  obj.get_ref<json::object_t&>().insert_or_assign(std::string(key), std::move(value));
}

}  // namespace

void json_set_string(json& obj, std::string_view key, std::string_view text) {
  set_member(obj, key, json(std::string(text)));
}

void json_set_owned_string(json& obj, std::string_view key, std::string text) {
  set_member(obj, key, json(std::move(text)));
}

void json_set_i64(json& obj, std::string_view key, std::int64_t number) {
  // An explicit signed integer keeps negative values negative and positive ones exact.
  set_member(obj, key, json(static_cast<json::number_integer_t>(number)));
}

std::vector<std::string> json_string_list(const json& obj, std::string_view key) {
  std::vector<std::string> out;
  auto field = core::json_get(obj, key);
  if (field == nullptr || !field->is_array()) return out;
  for (const auto& item : *field) {
    if (auto text = core::json_string(&item)) out.push_back(std::move(*text));
  }
  return out;
}

json strings_to_json_array(const std::vector<std::string>& items) {
  json out = json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

void push_unique(std::vector<std::string>& list, std::string_view text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.emplace_back(text);
}

std::optional<double> json_number_as_f64(core::JsonRef value, bool allow_text) {
  if (value == nullptr) return std::nullopt;
  std::optional<double> out;
  if (value->is_number()) {
    out = value->get<double>();
  } else if (allow_text && value->is_string()) {
    out = core::parse_decimal_float(core::trim_unicode(value->get_ref<const std::string&>()));
  }
  if (!out || !std::isfinite(*out)) return std::nullopt;
  return out;
}

bool is_all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool rule_targets_selector_main(const json& rule) {
  constexpr std::string_view kSelectorMain = "selectorMain";
  if (core::json_str(core::json_get(rule, "outbound")) == kSelectorMain) return true;
  auto list = json_string_list(rule, "outbound");
  return std::find(list.begin(), list.end(), kSelectorMain) != list.end();
}

std::vector<std::string> rule_set_tags(const json& rule) {
  if (auto text = core::json_string(core::json_get(rule, "rule_set"))) return {std::move(*text)};
  return json_string_list(rule, "rule_set");
}

}  // namespace taloma::node_outbound
