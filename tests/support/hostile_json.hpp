#pragma once

// Documents that outside peers can send to hurt a reader: nesting far past any real document.

#include <cstddef>
#include <string>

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

}  // namespace taloma::testing
