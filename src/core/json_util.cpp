/*
 * Reads loosely typed JSON values and number text into plain C++ types, giving a fallback or an
 * empty result instead of an error. json_get looks up a key and returns a pointer, null when
 * absent, which the readers accept as it is, so a lookup can go straight into a conversion.
 * Strings pass through trim_unicode first, and number text is checked against a strict grammar
 * before std::from_chars turns it into a value. Returned views and pointers refer to the caller's
 * data and last only as long as it does.
 */
#include "core/json_util.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace taloma::core {
namespace {

// Length of the UTF-8 sequence at s[i] when it encodes a White_Space code point, else 0.
std::size_t white_space_len(std::string_view s, std::size_t i) {
  // char may be signed, and then a byte such as 0xE2 would be negative and equal none of the
  // constants below.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && i + 1 < s.size() && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (i + 2 < s.size()) {
    unsigned char c1 = b(i + 1), c2 = b(i + 2);
    if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                 // U+1680
    // The test c2 <= 0x8A also lets through bytes under 0x80, which cannot continue a sequence;
    // the return below sorts them out.
    if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) {
      return c2 >= 0x80 ? 3 : 0;                                         // U+2000-200A, 2028, 2029, 202F
    }
    if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                 // U+205F
    if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                 // U+3000
  }
  return 0;
}

// Length of a White_Space sequence that ends just before s[end], else 0.
std::size_t white_space_len_before(std::string_view s, std::size_t end) {
  // The lengths must agree: a sequence that starts at end - len but has another length does not
  // stop at end.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (white_space_len(s, end - len) == len) return len;
  }
  return 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// The decimal float grammar the account service's numbers may come in:
// [+-]? (digits [. digits?] | . digits) ([eE] [+-]? digits)?, or inf, infinity, nan.
std::optional<double> parse_decimal_float(std::string_view t) {
  // The sign is taken off because from_chars refuses a leading '+', and is put back on the result
  // at the end, so "-0" gives negative zero.
  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    negative = t[i] == '-';
    ++i;
  }
  std::string_view rest = t.substr(i);
  auto iequals = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
      char x = a[k];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (x != b[k]) return false;
    }
    return true;
  };
  if (iequals(rest, "inf") || iequals(rest, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (iequals(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // The grammar is walked by hand because from_chars stops after the longest prefix it understands
  // and would read "1e" as 1; the check on exp_digits refuses that. "5." and ".5" pass, a lone "."
  // has no digits and fails.
  std::size_t j = 0, int_digits = 0, frac_digits = 0;
  while (j < rest.size() && is_digit(rest[j])) ++j, ++int_digits;
  if (j < rest.size() && rest[j] == '.') {
    ++j;
    while (j < rest.size() && is_digit(rest[j])) ++j, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (j < rest.size() && (rest[j] == 'e' || rest[j] == 'E')) {
    ++j;
    if (j < rest.size() && (rest[j] == '+' || rest[j] == '-')) ++j;
    std::size_t exp_digits = 0;
    while (j < rest.size() && is_digit(rest[j])) ++j, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (j != rest.size()) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ptr != rest.data() + rest.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity, underflow as zero, like a correctly rounded parse.
    bool huge = false;
    for (char c : rest) {
      if (c == 'e' || c == 'E') break;
      if (c >= '1' && c <= '9') huge = true;
    }
    auto e = rest.find_first_of("eE");
    if (e != std::string_view::npos && rest.substr(e + 1).starts_with('-')) huge = false;
    value = huge ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc{}) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::string_view trim_unicode(std::string_view text) {
  // Most texts start and end with a printable ASCII character, which is never white space nor part
  // of a longer one.
  auto printable_ascii = [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x80;
  };
  if (!text.empty() && printable_ascii(text.front()) && printable_ascii(text.back())) return text;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t n = white_space_len(text, start);
    if (n == 0) break;
    start += n;
  }
  std::size_t end = text.size();
  while (end > start) {
    std::size_t n = white_space_len_before(text, end);
    if (n == 0 || end - n < start) break;
    end -= n;
  }
  return text.substr(start, end - start);
}

// The bound is 2^63, which a double holds exactly, while the largest int64, 2^63 - 1, has no exact
// double; hence the >=. Fractions are cut toward zero, so -1.9 gives -1.
std::int64_t saturating_i64(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::uint64_t saturating_u64(double value) {
  if (std::isnan(value) || value <= 0.0) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// The pointer goes to the element inside obj, not to a copy, so obj must outlive it.
JsonRef json_get(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

nlohmann::json json_value_from_str(std::string_view text) { return nlohmann::json(std::string(text)); }

// Absent and null differ: absent gives the fallback, an explicit null gives nullopt. Floats take
// the fallback even when whole. Strings may hold one sign and digits only, so " +42 " gives 42 and
// "4.0" the fallback.
std::optional<std::int64_t> json_i64_lenient(JsonRef value, std::optional<std::int64_t> fallback) {
  if (value == nullptr) return fallback;
  switch (value->type()) {
    case nlohmann::json::value_t::null: return std::nullopt;
    case nlohmann::json::value_t::number_integer: return value->get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned: {
      auto u = value->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return fallback;
      return static_cast<std::int64_t>(u);
    }
    case nlohmann::json::value_t::string: {
      std::string_view t = trim_unicode(value->get_ref<const std::string&>());
      std::string_view digits = t;
      if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
      if (digits.empty()) return fallback;
      // Only one sign was taken off, so "+-5" fails here; from_chars would accept the "-5" left
      // once the '+' is dropped.
      for (char c : digits) {
        if (!is_digit(c)) return fallback;
      }
      // from_chars takes '-' but not '+'
      std::string_view parse = t.front() == '+' ? t.substr(1) : t;
      std::int64_t out = 0;
      auto [ptr, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), out);
      // After the digit check only a value out of range can fail, such as "9223372036854775808".
      if (ec != std::errc{} || ptr != parse.data() + parse.size()) return fallback;
      return out;
    }
    default: return fallback;
  }
}

// Text of white space alone counts as missing. The view points into the JSON string and must not
// outlive it.
std::optional<std::string_view> json_str(JsonRef value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string_view t = trim_unicode(value->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string> json_string(JsonRef value) {
  auto v = json_str(value);
  if (!v) return std::nullopt;
  return std::string(*v);
}

// Here null takes the fallback too. Floats are cut, 3.7 to 3, and strings go through a double, so
// "1e3" gives 1000 and whole numbers in text are exact up to 2^53.
std::uint64_t json_u64_lenient(JsonRef value, std::uint64_t fallback) {
  if (value == nullptr) return fallback;
  switch (value->type()) {
    case nlohmann::json::value_t::number_unsigned: return value->get<std::uint64_t>();
    case nlohmann::json::value_t::number_integer: {
      auto i = value->get<std::int64_t>();
      return i < 0 ? fallback : static_cast<std::uint64_t>(i);
    }
    case nlohmann::json::value_t::number_float: {
      double d = value->get<double>();
      if (std::isnan(d) || d < 0.0) return fallback;
      return saturating_u64(d);
    }
    case nlohmann::json::value_t::string: {
      auto d = parse_decimal_float(trim_unicode(value->get_ref<const std::string&>()));
      // Infinity comes from the word itself or from an exponent too large, such as "1e999"; both
      // take the fallback and do not saturate.
      if (!d || std::isnan(*d) || std::isinf(*d) || *d < 0.0) return fallback;
      return saturating_u64(*d);
    }
    default: return fallback;
  }
}

nlohmann::json optional_string_json(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// The result consists of A-Z, 0-9 and '_' and starts with AUTH_ for every input: " invalid_token "
// gives AUTH_INVALID_TOKEN, "auth_expired" gets no second prefix, and "bad code" gives the
// fallback because of its space. The limit of 80 bytes applies after trimming and before the
// prefix.
std::string normalize_api_error_code(JsonRef value) {
  static const std::string kFallback = "AUTH_API_ERROR";
  if (value == nullptr || !value->is_string()) return kFallback;
  std::string_view t = trim_unicode(value->get_ref<const std::string&>());
  if (t.empty() || t.size() > 80) return kFallback;
  std::string upper;
  upper.reserve(t.size() + 5);
  for (char c : t) {
    bool ok = is_digit(c) || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!ok) return kFallback;
    upper.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c);
  }
  if (upper.starts_with("AUTH_")) return upper;
  return "AUTH_" + upper;
}

}  // namespace taloma::core
