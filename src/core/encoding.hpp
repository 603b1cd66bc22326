#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace taloma::core {

using Bytes = std::vector<std::uint8_t>;

std::span<const std::uint8_t> as_bytes(std::string_view text);

// Standard alphabet with padding.
std::string base64_encode(std::span<const std::uint8_t> data);
std::optional<Bytes> base64_decode(std::string_view text);
// URL-safe alphabet without padding; the decoder refuses padding, other alphabets,
// a length of 1 mod 4 and non-zero trailing bits.
std::string base64url_encode(std::span<const std::uint8_t> data);
std::optional<Bytes> base64url_decode(std::string_view text);

std::string hex_lower(std::span<const std::uint8_t> data);

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);
std::string sha256_hex(std::span<const std::uint8_t> data);
std::string md5_hex(std::span<const std::uint8_t> data);

// Fills `out` from the operating system's entropy source, 256 bytes at a time.
// False when the source fails.
bool fill_random(std::span<std::uint8_t> out);

// UTF-8 decoding where each maximal invalid sequence becomes one U+FFFD, and its inverse.
std::u32string decode_utf8(std::string_view bytes);
void append_utf8(std::string& out, char32_t cp);
std::string encode_utf8(std::u32string_view cps);
// `bytes` as valid UTF-8, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Random UUID version 4 in its lower-case hyphenated form; nullopt when entropy fails.
std::optional<std::string> uuid_v4();

}  // namespace taloma::core
