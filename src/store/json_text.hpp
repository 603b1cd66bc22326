#pragma once

#include <expected>
#include <optional>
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

// Why parse_json_text would refuse `text`, the compact form of `value`, in the reader's words
// ("text longer than 16777216 bytes", "nesting deeper than 256 levels"); none when it reads back.
// Every writer asks first, so nothing accepted can leave a file its reader refuses.
std::optional<std::string> stored_text_refusal(const nlohmann::json& value, std::string_view text);

}  // namespace taloma::store
