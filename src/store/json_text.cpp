/*
 * Turns JSON values into stored text and back, reporting failures in either direction as short
 * reasons. The writing side checks size and depth against the core limits for stored JSON before a
 * file is touched.
 */
#include "store/json_text.hpp"

#include <fmt/format.h>

#include "core/json_depth.hpp"
#include "core/json_read.hpp"

namespace taloma::store {

using nlohmann::json;

std::expected<json, std::string> parse_json_text(std::string_view text) {
  return core::read_json(text, core::kJsonStoredMaxBytes);
}

std::expected<std::string, std::string> write_json_value_compact(const json& value) {
  try {
    // Strict handling makes dump throw on invalid UTF-8 instead of replacing or dropping bytes.
    return value.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::type_error&) {
    return std::unexpected(std::string("a string is not valid UTF-8"));
  }
}

std::optional<std::string> stored_text_refusal(const json& value, std::string_view text) {
  if (text.size() > core::kJsonStoredMaxBytes) {
    return fmt::format("text longer than {} bytes", core::kJsonStoredMaxBytes);
  }
  if (core::json_deeper_than(value, core::kJsonMaxDepth)) {
    return fmt::format("nesting deeper than {} levels", core::kJsonMaxDepth);
  }
  return std::nullopt;
}

}  // namespace taloma::store
