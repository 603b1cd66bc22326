#include "store/json_text.hpp"

#include "core/json_read.hpp"

namespace taloma::store {

using nlohmann::json;

std::expected<json, std::string> parse_json_text(std::string_view text) {
  return core::read_json(text, core::kJsonStoredMaxBytes);
}

std::expected<std::string, std::string> write_json_value_compact(const json& value) {
  try {
    return value.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::type_error&) {
    return std::unexpected(std::string("a string is not valid UTF-8"));
  }
}

}  // namespace taloma::store
