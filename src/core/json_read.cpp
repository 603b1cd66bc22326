#include "core/json_read.hpp"

#include <optional>

#include <fmt/format.h>

namespace taloma::core {
namespace {

using nlohmann::json;

// Builds the value like the library's own reader, counting nesting on the way down, and keeps
// the error's position and id while dropping its message, which quotes the input.
class BoundedSax : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<json>;
  BoundedSax(json& root, const JsonReadOptions& options) : Base(root, /*allow_exceptions=*/false), options_(options) {}

  bool start_object(std::size_t elements) {
    if (++depth_ > options_.max_depth) return too_deep();
    return Base::start_object(elements);
  }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t elements) {
    if (++depth_ > options_.max_depth) return too_deep();
    return Base::start_array(elements);
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool key(std::string& name) {
    if (options_.on_key) options_.on_key(depth_, name);
    return Base::key(name);
  }
  bool parse_error(std::size_t position, const std::string& /*last_token*/, const nlohmann::detail::exception& ex) {
    failed = true;
    error_position = position;
    error_id = ex.id;
    return false;
  }

  bool failed = false;
  bool deep = false;
  std::size_t error_position = 0;
  int error_id = 0;

 private:
  bool too_deep() {
    deep = true;
    return false;
  }

  const JsonReadOptions& options_;
  std::size_t depth_ = 0;
};

// Lexer and parser failures both come as id 101; the rest are rare.
std::string_view error_kind(int id, std::size_t position, std::size_t size) {
  if (id != 101) return "invalid JSON";
  return position > size ? "unexpected end of input" : "syntax error";
}

std::optional<unsigned> hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const char c = s[k];
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    v = v * 16 + d;
  }
  return v;
}

bool is_high(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string replace_lone_surrogate_escapes(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i + 1 < out.size();) {
    if (out[i] != '\\') {
      ++i;
      continue;
    }
    // Any other escape is two bytes long; its second byte is never the start of another.
    const auto unit = out[i + 1] == 'u' ? hex4(out, i + 2) : std::nullopt;
    if (!unit) {
      i += 2;
      continue;
    }
    if (is_high(*unit) && i + 12 <= out.size() && out[i + 6] == '\\' && out[i + 7] == 'u') {
      if (auto next = hex4(out, i + 8); next && is_low(*next)) {
        i += 12;
        continue;
      }
    }
    if (is_high(*unit) || is_low(*unit)) out.replace(i + 2, 4, "FFFD");
    i += 6;
  }
  return out;
}

std::expected<json, std::string> read_json(std::string_view text, const JsonReadOptions& options) {
  if (text.size() > options.max_bytes) return std::unexpected(fmt::format("text longer than {} bytes", options.max_bytes));
  std::string replaced;
  if (options.replace_lone_surrogates && text.find("\\u") != std::string_view::npos) {
    replaced = replace_lone_surrogate_escapes(text);
    text = replaced;
  }
  // The library's lexer takes a NUL byte for the end of the input and would accept what came
  // before it; JSON has no place for a raw one, so the text is refused whole.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(fmt::format("syntax error at byte {}", nul + 1));
  }
  json root;
  BoundedSax sax(root, options);
  const bool ok = json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                                  /*strict=*/true);
  if (sax.deep) return std::unexpected(fmt::format("nesting deeper than {} levels", options.max_depth));
  if (!ok || sax.failed || sax.is_errored()) {
    return std::unexpected(fmt::format("{} at byte {}", error_kind(sax.error_id, sax.error_position, text.size()),
                                       sax.error_position));
  }
  return root;
}

std::expected<json, std::string> read_json(std::string_view text, std::size_t max_bytes) {
  JsonReadOptions options;
  options.max_bytes = max_bytes;
  return read_json(text, options);
}

}  // namespace taloma::core
