#pragma once

// The one reader for JSON text that comes from outside the process: the account service, the
// mirrors, stored files, page messages and the engine's control interface. It bounds the size
// and the nesting of a document, so no later walk over the value (copy, dump, compare,
// normalisation) can run out of stack, and its errors never quote the input.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace taloma::core {

// Deep enough for any document the system reads, shallow enough for every recursive walk.
inline constexpr std::size_t kJsonMaxDepth = 256;

// Size bounds of the documents read into memory.
inline constexpr std::size_t kJsonAnswerMaxBytes = std::size_t{4} << 20;    // account service, mirrors
inline constexpr std::size_t kJsonStoredMaxBytes = std::size_t{16} << 20;   // files of our own
inline constexpr std::size_t kJsonMessageMaxBytes = std::size_t{16} << 20;  // one page message

struct JsonReadOptions {
  std::size_t max_bytes = kJsonAnswerMaxBytes;
  std::size_t max_depth = kJsonMaxDepth;
  // A UTF-16 surrogate escape without its partner ("\ud800") reads as U+FFFD, as a browser does
  // with text cut inside an emoji; otherwise it is a syntax error.
  bool replace_lone_surrogates = false;
  // Called for every object key as it is read; depth 1 is a key of the top-level object. Sees
  // repeated keys, which the value keeps only once.
  std::function<void(std::size_t depth, std::string_view key)> on_key;
};

// One JSON document, white space around it allowed. The error is a reason naming the kind and
// a byte position only: "syntax error at byte 7", "unexpected end of input at byte 6",
// "nesting deeper than 256 levels", "text longer than 4194304 bytes".
std::expected<nlohmann::json, std::string> read_json(std::string_view text, const JsonReadOptions& options);

// The same with the default depth and the given size bound.
std::expected<nlohmann::json, std::string> read_json(std::string_view text, std::size_t max_bytes);

// `text` with every lone surrogate escape replaced by "\uFFFD" (same length, so byte positions hold).
std::string replace_lone_surrogate_escapes(std::string_view text);

}  // namespace taloma::core
