#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace taloma::store {

// Stored data can hold a password, so the reasons given here name the kind of error and a byte
// position only; they never quote the text that was read or written.

// Parses one JSON document of at most 16 MiB and 256 levels (core::read_json); the error is a
// reason such as "syntax error at byte 7".
std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text);

// Compact JSON text, object keys in ascending byte order. Fails only on a string that is not
// UTF-8; the error is a reason without the offending bytes.
std::expected<std::string, std::string> write_json_value_compact(const nlohmann::json& value);

}  // namespace taloma::store
