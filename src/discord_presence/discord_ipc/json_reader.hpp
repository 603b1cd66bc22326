#pragma once

// A strict, streaming reader of one JSON text. Unlike a tree parser it never keeps the last of
// two equal keys: typed readers built on it see every key and can refuse repeats. Every failure
// is a message that ends with the line and column where reading stopped.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace taloma::discord_ipc {

// The first fault of `bytes` as UTF-8 ("invalid utf-8 sequence of 1 bytes from index 3",
// "incomplete utf-8 byte sequence from index 3"), none when the bytes are valid.
std::optional<std::string> utf8_error(std::string_view bytes);

struct JsonNumber {
  enum class Kind { Signed, Unsigned, Float };
  Kind kind = Kind::Unsigned;
  std::int64_t i = 0;   // Signed: below zero
  std::uint64_t u = 0;  // Unsigned
  double f = 0;         // Float: a fraction, an exponent, or an integer beyond 64 bits
};

class JsonReader {
 public:
  template <class T>
  using Result = std::expected<T, std::string>;
  using Status = std::expected<void, std::string>;

  // Nesting deeper than this is refused rather than followed.
  static constexpr int kMaxDepth = 128;

  // `text` must outlive the reader.
  explicit JsonReader(std::string_view text) : text_(text) {}

  // The next byte after white space (space, tab, line feed, carriage return), or -1 at the end.
  int peek();
  // "{message} at line L column C" for the current position.
  std::string error(std::string_view message) const;

  // Each reads the next value, which must be of that kind.
  Result<std::string> read_string();
  Result<JsonNumber> read_number();
  // `null` when the next value is null (consumed), otherwise false and nothing consumed.
  bool eat_null();
  // Skips one value of any kind.
  Status skip_value();
  // Reads one value and describes it for a type mismatch: "null", "boolean `true`",
  // "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
  Result<std::string> describe_value();
  // Only white space may follow.
  Status finish();

  // Objects and arrays: after begin_*, call next_* with a `first` flag that starts true until it
  // answers none or false; next_key also consumes the colon, so the member's value comes next.
  Status begin_object();
  Result<std::optional<std::string>> next_key(bool& first);
  Status begin_array();
  Result<bool> next_element(bool& first);

 private:
  Status expect_literal(std::string_view word);
  Status skip_nested(int depth);
  Result<std::string> describe_nested(int depth);

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Whether `text` is exactly one JSON value with only white space around it.
std::expected<void, std::string> check_json_text(std::string_view text);

}  // namespace taloma::discord_ipc
