#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace taloma::core {

// Readers take a pointer because they are fed a key lookup that may be absent.
using JsonRef = const nlohmann::json*;

// Pointer to obj[key] when obj is an object holding key, else nullptr.
JsonRef json_get(const nlohmann::json& obj, std::string_view key);

nlohmann::json json_value_from_str(std::string_view text);

std::optional<std::int64_t> json_i64_lenient(JsonRef value, std::optional<std::int64_t> fallback);
std::optional<std::string_view> json_str(JsonRef value);
std::optional<std::string> json_string(JsonRef value);
std::uint64_t json_u64_lenient(JsonRef value, std::uint64_t fallback);
nlohmann::json optional_string_json(const std::optional<std::string>& text);

std::string normalize_api_error_code(JsonRef value);

// Decimal float text: [+-]? (digits [. digits?] | . digits) ([eE] [+-]? digits)?, or inf, infinity,
// nan (any case). Not trimmed; overflow reads as infinity.
std::optional<double> parse_decimal_float(std::string_view text);

// Unicode White_Space trimming of UTF-8 text.
std::string_view trim_unicode(std::string_view text);

// Saturating conversions from a double (NaN gives 0); the cast itself would be undefined out of range.
std::int64_t saturating_i64(double value);
std::uint64_t saturating_u64(double value);

}  // namespace taloma::core
