#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/app_error.hpp"
#include "core/encoding.hpp"
#include "webui/page_file_entry.hpp"

namespace taloma::webui {

// Sorted by path; keys are unique.
using PageFileTable = std::span<const PageFile>;

inline constexpr std::string_view kIndexHtmlKey = "/index.html";

// The page built into this executable.
PageFileTable page_files();
// One CSP hash source ('sha256-<base64>') per script file of page_files().
std::span<const std::string_view> page_script_hashes();

// Exact key match, or nullptr.
const PageFile* find_page_file(PageFileTable table, std::string_view key);

// The file a request path is answered with: the key itself, the key with ".html", the key
// as a folder holding index.html, and finally index.html. nullptr only when the table has
// no index.html.
const PageFile* resolve_page_file(PageFileTable table, std::string_view path);

// Decodes one whole Brotli stream that must yield exactly `expected_size` bytes.
core::Result<core::Bytes> brotli_decompress(std::span<const std::uint8_t> stream,
                                            std::size_t expected_size);

core::Result<core::Bytes> decompress_page_file(const PageFile& file);

// The decompressed bytes of the built page's entry with exactly this key; none when there is
// no such entry or its stream does not decode.
std::optional<core::Bytes> lookup_page_file(std::string_view key);

}  // namespace taloma::webui
