/*
 * Reads one JSON text from front to back through a single position, pos_, that moves only forward.
 * peek skips white space and shows the next byte; the typed readers and the begin_/next_ methods
 * consume from there, and a failure becomes a string that error builds from the position reached.
 * describe_nested walks a value of any kind with these same methods, and skip_nested recurses
 * through it and drops the description. utf8_error stands apart from the reader: read_string
 * copies bytes without checking them as UTF-8.
 */
#include "discord_presence/discord_ipc/json_reader.hpp"

#include <fmt/format.h>

#include <cmath>

#include "core/encoding.hpp"
#include "core/json_util.hpp"

namespace taloma::discord_ipc {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Takes an int so that peek's -1 can be passed in; it counts as no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Keeps a whole-valued double recognisable as floating point: fmt prints 2.0 as "2", which becomes
// "2.0". Text that already has a point or an exponent stays as it is, and so do inf and nan.
std::string float_text(double f) {
  std::string s = fmt::format("{}", f);
  if (std::isfinite(f) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

// Takes one sequence per turn: the first byte fixes the width and the bounds of the second byte,
// and later bytes need only lie in 0x80 to 0xBF. Empty input is valid.
std::optional<std::string> utf8_error(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII, so they
    // fall through to the one-byte error.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      width = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      width = 3;
      // A lower second byte would encode a value below U+0800, which fits two bytes.
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      width = 4;
      // 0x90 shuts out values that fit three bytes; 0x8F below keeps the result at or under
      // U+10FFFF.
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    // The longest valid start of a sequence decides the reported length, as a decoder sees it.
    std::size_t good = 1;
    for (std::size_t k = 1; k < width; ++k) {
      // Reached only when the bytes so far fit, so truncation and a wrong byte are told apart: E2
      // 82 at the end is incomplete, while E2 82 41 is invalid with 2 bytes, since good has
      // counted E2 and 82.
      if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", good, i);
      ++good;
    }
    i += width;
  }
  return std::nullopt;
}

int JsonReader::peek() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  // The cast keeps byte 0xFF at 255, apart from the -1 that means the end.
  return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

// Lines count from 1, and the column is the number of bytes, not characters, consumed on the
// current line. Callers that step over an offending byte first thus get its own 1-based column: in
// "[1 x" the x is consumed, pos_ is 4 and the column is 4. The scan from the start runs only on
// failure.
std::string JsonReader::error(std::string_view message) const {
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("{} at line {} column {}", message, line, pos_ - line_start);
}

// Returns the decoded content without its quotes. A wrong first byte is consumed, so a caller
// cannot retry the value as another kind after a failure.
JsonReader::Result<std::string> JsonReader::read_string() {
  int c = peek();
  if (c != '"') {
    if (c < 0) return std::unexpected(error("EOF while parsing a value"));
    ++pos_;
    return std::unexpected(error("expected a string"));
  }
  ++pos_;
  std::string out;
  for (;;) {
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    const char ch = text_[pos_++];
    if (ch == '"') return out;
    // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused
    // as control characters.
    if (static_cast<unsigned char>(ch) < 0x20) {
      return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (ch != '\\') {
      out.push_back(ch);
      continue;
    }
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    const char esc = text_[pos_++];
    switch (esc) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto read_hex4 = [&]() -> std::optional<std::uint32_t> {
          // With fewer than four bytes left the position jumps to the end, so the error reports
          // the end of the text.
          if (pos_ + 4 > text_.size()) {
            pos_ = text_.size();
            return std::nullopt;
          }
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            int h = hex_value(text_[pos_++]);
            if (h < 0) return std::nullopt;
            v = (v << 4) | static_cast<std::uint32_t>(h);
          }
          return v;
        };
        auto unit = read_hex4();
        if (!unit) return std::unexpected(error("invalid escape"));
        std::uint32_t cp = *unit;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            return std::unexpected(error("unexpected end of hex escape"));
          }
          pos_ += 2;
          auto low = read_hex4();
          if (!low) return std::unexpected(error("invalid escape"));
          if (*low < 0xDC00 || *low > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
          // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
        }
        core::append_utf8(out, static_cast<char32_t>(cp));
        break;
      }
      default: return std::unexpected(error("invalid escape"));
    }
  }
}

// First finds the extent of the number by the JSON grammar, then converts that slice. It stops at
// the first byte that cannot continue the number, so "12x" yields 12 and leaves the x for the next
// call.
JsonReader::Result<JsonNumber> JsonReader::read_number() {
  int c = peek();
  if (c != '-' && !is_digit(c)) {
    if (c < 0) return std::unexpected(error("EOF while parsing a value"));
    ++pos_;
    return std::unexpected(error("invalid number"));
  }
  const std::size_t start = pos_;
  const bool negative = c == '-';
  if (negative) ++pos_;
  auto digit_at = [&](std::size_t i) { return i < text_.size() && is_digit(text_[i]); };
  if (!digit_at(pos_)) {
    // The guard keeps pos_ from passing the end of the text, where a later substr would throw.
    if (pos_ < text_.size()) ++pos_;
    return std::unexpected(error("invalid number"));
  }
  // A leading zero must stand alone before any fraction or exponent: "0.5" passes, "01" does not.
  if (text_[pos_] == '0') {
    ++pos_;
    if (digit_at(pos_)) {
      ++pos_;
      return std::unexpected(error("invalid number"));
    }
  } else {
    while (digit_at(pos_)) ++pos_;
  }
  bool is_float = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (!digit_at(pos_)) {
      if (pos_ < text_.size()) ++pos_;
      return std::unexpected(error("invalid number"));
    }
    while (digit_at(pos_)) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit_at(pos_)) {
      if (pos_ < text_.size()) ++pos_;
      return std::unexpected(error("invalid number"));
    }
    while (digit_at(pos_)) ++pos_;
  }
  const std::string_view lexeme = text_.substr(start, pos_ - start);
  JsonNumber n;
  if (!is_float) {
    // Integers are exact when they fit 64 bits; wider ones read as floating point.
    std::uint64_t magnitude = 0;
    bool overflow = false;
    for (char d : lexeme.substr(negative ? 1 : 0)) {
      const auto v = static_cast<std::uint64_t>(d - '0');
      // Tests before multiplying, so magnitude * 10 + v cannot wrap. With magnitude
      // 1844674407370955161 the digit 5 still fits, giving UINT64_MAX, and 6 overflows.
      if (magnitude > (UINT64_MAX - v) / 10) {
        overflow = true;
        break;
      }
      magnitude = magnitude * 10 + v;
    }
    if (!overflow && !negative) {
      n.kind = JsonNumber::Kind::Unsigned;
      n.u = magnitude;
      return n;
    }
    // The extra 1 admits INT64_MIN, whose magnitude is 2^63. Anything further below zero goes on
    // to the floating-point path.
    if (!overflow && magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      // "-0" becomes Unsigned zero, so Signed holds only values below zero; u keeps its default of
      // 0.
      n.kind = magnitude == 0 ? JsonNumber::Kind::Unsigned : JsonNumber::Kind::Signed;
      // Subtracting in unsigned arithmetic avoids negating 2^63 as a signed value, which would
      // overflow.
      n.i = magnitude == 0 ? 0 : static_cast<std::int64_t>(0 - magnitude);
      return n;
    }
  }
  // Fractions, exponents and integers too wide for 64 bits arrive here with their sign still in
  // the lexeme.
  auto value = core::parse_decimal_float(lexeme);
  if (!value || !std::isfinite(*value)) return std::unexpected(error("number out of range"));
  n.kind = JsonNumber::Kind::Float;
  n.f = *value;
  return n;
}

// On false, white space may have been skipped but the value itself is untouched. Only the four
// letters are compared; in "nullx" the x is left for the next step to refuse.
bool JsonReader::eat_null() {
  if (peek() != 'n' || text_.substr(pos_, 4) != "null") return false;
  pos_ += 4;
  return true;
}

// Does not skip white space: the caller has already peeked, so pos_ stands on the word's first
// letter.
JsonReader::Status JsonReader::expect_literal(std::string_view word) {
  for (char w : word) {
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (text_[pos_++] != w) return std::unexpected(error("expected ident"));
  }
  return {};
}

JsonReader::Status JsonReader::skip_value() { return skip_nested(0); }

// Shares the walk of describe_nested, so skipped values are checked as strictly as described ones.
JsonReader::Status JsonReader::skip_nested(int depth) {
  auto described = describe_nested(depth);
  if (!described) return std::unexpected(std::move(described.error()));
  return {};
}

JsonReader::Result<std::string> JsonReader::describe_value() { return describe_nested(0); }

JsonReader::Result<std::string> JsonReader::describe_nested(int depth) {
  const int c = peek();
  switch (c) {
    case -1: return std::unexpected(error("EOF while parsing a value"));
    case 'n':
      if (auto st = expect_literal("null"); !st) return std::unexpected(std::move(st.error()));
      return std::string("null");
    case 't':
      if (auto st = expect_literal("true"); !st) return std::unexpected(std::move(st.error()));
      return std::string("boolean `true`");
    case 'f':
      if (auto st = expect_literal("false"); !st) return std::unexpected(std::move(st.error()));
      return std::string("boolean `false`");
    case '"': {
      auto s = read_string();
      if (!s) return std::unexpected(std::move(s.error()));
      return fmt::format("string \"{}\"", *s);
    }
    case '[':
    case '{': {
      // The outermost container has depth 0, so 128 nested levels pass and the 129th is refused
      // before recursion can exhaust the stack.
      if (depth >= kMaxDepth) {
        ++pos_;
        return std::unexpected(error("recursion limit exceeded"));
      }
      bool first = true;
      if (c == '[') {
        ++pos_;
        for (;;) {
          auto more = next_element(first);
          if (!more) return std::unexpected(std::move(more.error()));
          if (!*more) return std::string("sequence");
          // The element must be consumed here, since next_element only reports that one follows.
          if (auto st = skip_nested(depth + 1); !st) return std::unexpected(std::move(st.error()));
        }
      }
      ++pos_;
      for (;;) {
        auto key = next_key(first);
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) return std::string("map");
        if (auto st = skip_nested(depth + 1); !st) return std::unexpected(std::move(st.error()));
      }
    }
    default: {
      if (c != '-' && !is_digit(c)) {
        ++pos_;
        return std::unexpected(error("expected value"));
      }
      auto n = read_number();
      if (!n) return std::unexpected(std::move(n.error()));
      switch (n->kind) {
        case JsonNumber::Kind::Signed: return fmt::format("integer `{}`", n->i);
        case JsonNumber::Kind::Unsigned: return fmt::format("integer `{}`", n->u);
        case JsonNumber::Kind::Float: return fmt::format("floating point `{}`", float_text(n->f));
      }
      return std::string("number");
    }
  }
}

// Call after the top-level value; without it "1 2" would pass as the value 1.
JsonReader::Status JsonReader::finish() {
  if (peek() >= 0) {
    ++pos_;
    return std::unexpected(error("trailing characters"));
  }
  return {};
}

// On a mismatch the offending byte stays unread.
JsonReader::Status JsonReader::begin_object() {
  if (peek() != '{') return std::unexpected(error("expected `{`"));
  ++pos_;
  return {};
}

JsonReader::Status JsonReader::begin_array() {
  if (peek() != '[') return std::unexpected(error("expected `[`"));
  ++pos_;
  return {};
}

// None means the closing brace was consumed; an empty key "" is a present, empty string. Repeated
// keys are handed out as they come, so refusing them is up to the caller.
JsonReader::Result<std::optional<std::string>> JsonReader::next_key(bool& first) {
  int c = peek();
  if (c < 0) return std::unexpected(error("EOF while parsing an object"));
  if (c == '}') {
    ++pos_;
    return std::optional<std::string>();
  }
  if (!first) {
    if (c != ',') {
      ++pos_;
      return std::unexpected(error("expected `,` or `}`"));
    }
    ++pos_;
    // Looks past the comma so that {"a":1,} is refused here instead of ending the object.
    c = peek();
    if (c == '}') {
      ++pos_;
      return std::unexpected(error("trailing comma"));
    }
  }
  first = false;
  if (c < 0) return std::unexpected(error("EOF while parsing a value"));
  if (c != '"') {
    ++pos_;
    return std::unexpected(error("key must be a string"));
  }
  auto key = read_string();
  if (!key) return std::unexpected(std::move(key.error()));
  c = peek();
  if (c < 0) return std::unexpected(error("EOF while parsing an object"));
  ++pos_;
  if (c != ':') return std::unexpected(error("expected `:`"));
  return std::optional<std::string>(std::move(*key));
}

// Consumes the separating comma or the closing bracket, never the element. After "[1," at the end
// of the text it answers true, and reading the element then reports the end.
JsonReader::Result<bool> JsonReader::next_element(bool& first) {
  int c = peek();
  if (c < 0) return std::unexpected(error("EOF while parsing a list"));
  if (c == ']') {
    ++pos_;
    return false;
  }
  if (!first) {
    if (c != ',') {
      ++pos_;
      return std::unexpected(error("expected `,` or `]`"));
    }
    ++pos_;
    if (peek() == ']') {
      ++pos_;
      return std::unexpected(error("trailing comma"));
    }
  }
  first = false;
  return true;
}

std::expected<void, std::string> check_json_text(std::string_view text) {
  JsonReader reader(text);
  if (auto st = reader.skip_value(); !st) return st;
  return reader.finish();
}

}  // namespace taloma::discord_ipc
