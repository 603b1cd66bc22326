/*
 * Finds embedded page files by path and decompresses them. Request paths go through a chain of
 * fallbacks, while lookup_page_file accepts only an exact key. Both kinds of lookup use the same
 * binary search, so they depend on the table's order. Decoding checks the stream against the size
 * recorded in the entry, and a failure carries the file's path in its details.
 */
#include "webui/page_files.hpp"

#include <algorithm>
#include <memory>
#include <string>

#include <brotli/decode.h>

#include "core/log.hpp"

namespace taloma::webui {

namespace {

std::string module_log_target() { return log::module_target("webui"); }

}  // namespace

PageFileTable page_files() { return detail::generated_page_files(); }

std::span<const std::string_view> page_script_hashes() {
  return detail::generated_page_script_hashes();
}

const PageFile* find_page_file(PageFileTable table, std::string_view key) {
  // Relies on the table being sorted by path. The search yields the first path not less than the
  // key, which may be another file, hence the equality check after it.
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const PageFile& file, std::string_view k) { return file.path < k; });
  if (it == table.end() || it->path != key) return nullptr;
  return &*it;
}

const PageFile* resolve_page_file(PageFileTable table, std::string_view path) {
  // For "/settings" the keys tried are "/settings", "/settings.html", "/settings/index.html" and
  // finally "/index.html"; the first hit wins.
  if (const PageFile* file = find_page_file(table, path)) return file;

  std::string with_html(path);
  with_html += ".html";
  if (const PageFile* file = find_page_file(table, with_html)) return file;

  // Joined as a folder, so "/" and "/x/" do not end up with a doubled slash.
  std::string as_folder(path);
  while (!as_folder.empty() && as_folder.back() == '/') as_folder.pop_back();
  // The constant brings its own leading slash: "/" and an empty path both become "/index.html",
  // and "/x/" becomes "/x/index.html".
  as_folder += kIndexHtmlKey;
  if (const PageFile* file = find_page_file(table, as_folder)) return file;

  log::debug(module_log_target(), "Asset `{}` not found; fallback to index.html", path);
  return find_page_file(table, kIndexHtmlKey);
}

core::Result<core::Bytes> brotli_decompress(std::span<const std::uint8_t> stream,
                                            std::size_t expected_size) {
  auto failed = [](std::string_view reason, nlohmann::json extra = nlohmann::json::object()) {
    extra["reason"] = reason;
    return core::app_error("PAGE_FILE_DECODE_FAILED", "Failed to decompress page file",
                           std::move(extra));
  };
  // The deleter frees the decoder on every return path below, including the failures.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return failed("decoder unavailable");

  // One spare byte: a stream that yields more than expected runs out of room and fails.
  core::Bytes out(expected_size + 1);
  // The decoder advances these pointers and lowers the counts; what is left afterwards shows how
  // much was read and written.
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  std::size_t available_out = out.size();
  std::uint8_t* next_out = out.data();
  const BrotliDecoderResult result = BrotliDecoderDecompressStream(
      decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
  const std::size_t decoded = out.size() - available_out;

  if (result == BROTLI_DECODER_RESULT_ERROR) {
    // The error text is read from the decoder, so it must still be alive here.
    return failed(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
  }
  if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return failed("truncated stream");
  if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    return failed("decoded size differs", {{"expected", expected_size}});
  }
  // A complete stream followed by more bytes is not one stream.
  if (available_in != 0) return failed("bytes after the end of the stream");
  // Catches short output and output one byte too long. With 10 expected the buffer holds 11, so 11
  // decoded bytes fit and fail here, while 12 run out of room and fail above.
  if (decoded != expected_size) {
    return failed("decoded size differs", {{"expected", expected_size}, {"actual", decoded}});
  }
  // Drops the spare byte.
  out.resize(decoded);
  return out;
}

core::Result<core::Bytes> decompress_page_file(const PageFile& file) {
  auto bytes = brotli_decompress(file.stored, file.size);
  if (!bytes) {
    core::AppError error = bytes.error();
    // Existing details are kept, so the decoder's reason stays next to the file name.
    nlohmann::json details = error.details.value_or(nlohmann::json::object());
    details["file"] = std::string(file.path);
    error.details = std::move(details);
    return std::unexpected(std::move(error));
  }
  return bytes;
}

std::optional<core::Bytes> lookup_page_file(std::string_view key) {
  const PageFile* file = find_page_file(page_files(), key);
  if (file == nullptr) return std::nullopt;
  auto bytes = decompress_page_file(*file);
  if (!bytes) {
    // Logged here because the caller gets the same empty result as for a missing key.
    log::error(module_log_target(), "{}", core::debug_string(bytes.error()));
    return std::nullopt;
  }
  return std::move(*bytes);
}

}  // namespace taloma::webui
