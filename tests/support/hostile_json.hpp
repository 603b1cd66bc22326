#pragma once

// Documents that outside peers can send to hurt a reader: nesting far past any real document.

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace taloma::testing {

// [[[...]]] with `depth` levels.
inline std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// {"k":{"k":...{}...}} with `depth` levels.
inline std::string nested_objects(std::size_t depth, const std::string& key = "k") {
  std::string out;
  out.reserve(depth * (key.size() + 5));
  for (std::size_t i = 1; i < depth; ++i) out += "{\"" + key + "\":";
  out += "{}";
  out.append(depth - 1, '}');
  return out;
}

// The value of nested_arrays(depth), built without a reader (so past any reader's bound).
inline nlohmann::json nested_array_value(std::size_t depth) {
  nlohmann::json value = nlohmann::json::array();
  for (std::size_t i = 1; i < depth; ++i) {
    nlohmann::json outer = nlohmann::json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

}  // namespace taloma::testing
