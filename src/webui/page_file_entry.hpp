#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace taloma::webui {

// One embedded page file. `stored` is one complete Brotli stream that decompresses to
// exactly `size` bytes whose SHA-256 is `sha256_hex`.
struct PageFile {
  std::string_view path;
  std::span<const std::uint8_t> stored;
  std::size_t size;
  std::string_view sha256_hex;
  std::string_view content_type;
};

namespace detail {
// Written at build time from the built page; sorted by path.
std::span<const PageFile> generated_page_files();
std::span<const std::string_view> generated_page_script_hashes();
}  // namespace detail

}  // namespace taloma::webui
