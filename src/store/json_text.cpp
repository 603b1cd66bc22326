#include "store/json_text.hpp"

#include <fmt/format.h>

namespace taloma::store {
namespace {

using nlohmann::json;

// Keeps the parser's position and error id and drops its message, which quotes the input.
class QuietSax : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<json>;
  explicit QuietSax(json& root) : Base(root, /*allow_exceptions=*/false) {}

  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    failed = true;
    error_position = position;
    error_id = ex.id;
    return false;
  }

  bool failed = false;
  std::size_t error_position = 0;
  int error_id = 0;
};

// Lexer and parser failures both come as id 101; the rest (depth limits and the like) are rare.
std::string_view error_kind(int id, std::size_t position, std::size_t size) {
  if (id != 101) return "invalid JSON";
  return position > size ? "unexpected end of input" : "syntax error";
}

}  // namespace

std::expected<json, std::string> parse_json_text(std::string_view text) {
  json root;
  QuietSax sax(root);
  bool ok = json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                            /*strict=*/true);
  if (!ok || sax.failed || sax.is_errored()) {
    return std::unexpected(fmt::format("{} at byte {}", error_kind(sax.error_id, sax.error_position, text.size()),
                                       sax.error_position));
  }
  return root;
}

std::expected<std::string, std::string> write_json_value_compact(const json& value) {
  try {
    return value.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::type_error&) {
    return std::unexpected(std::string("a string is not valid UTF-8"));
  }
}

}  // namespace taloma::store
