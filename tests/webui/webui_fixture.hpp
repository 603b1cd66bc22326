/*
 * Shared helpers for the web page tests. FixtureTable builds a page table from plain text: it
 * compresses and hashes the content, keeps the results itself and hands them out as sorted
 * entries. The other helpers take a policy header apart, compute the hash source of a script and
 * convert between bytes and text.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "webui/page_files.hpp"

namespace taloma::webui::testing {

inline core::Bytes brotli_compress(std::string_view text, int quality = 11) {
  // The variable first holds the buffer's capacity; the encoder then overwrites it with the length
  // it wrote, to which the buffer is cut. A bound of 0 would leave no buffer at all, hence the
  // minimum of 16.
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
  if (size == 0) size = 16;
  core::Bytes out(size);
  const bool ok = BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, text.size(),
                                        reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                        out.data());
  EXPECT_TRUE(ok);
  out.resize(size);
  return out;
}

inline std::string as_text(const core::Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A small page table owned by the test; entries stay sorted by path like the built one.
class FixtureTable {
 public:
  void add(std::string path, std::string content, std::string content_type) {
    paths_.push_back(std::move(path));
    types_.push_back(std::move(content_type));
    streams_.push_back(brotli_compress(content));
    hashes_.push_back(core::sha256_hex(core::as_bytes(content)));
    // Size and hash describe the plain content, not the stream, because they are compared after
    // decoding. Appending to a deque leaves references to its earlier elements valid, so neither
    // later calls nor the sort below disturb the text and streams that entries were built from.
    entries_.push_back({paths_.back(), streams_.back(), content.size(), hashes_.back(),
                        types_.back()});
    std::sort(entries_.begin(), entries_.end(),
              [](const PageFile& a, const PageFile& b) { return a.path < b.path; });
  }
  // Replaces an entry's stream by arbitrary bytes (a build fault).
  void corrupt(std::string_view path, core::Bytes stream) {
    // Only the stream changes; size and hash still describe the original content. The old stream
    // stays in the deque.
    streams_.push_back(std::move(stream));
    for (PageFile& entry : entries_) {
      if (entry.path == path) entry.stored = streams_.back();
    }
  }
  PageFileTable table() const { return entries_; }

 private:
  std::deque<std::string> paths_, types_, hashes_;
  std::deque<core::Bytes> streams_;
  std::vector<PageFile> entries_;
};

// "a b; c d" -> {a: "b", c: "d"}
inline std::map<std::string, std::string> parse_csp(std::string_view header) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  // For "a b; c d", the first part ends at 3 and the next starts at 5; it ends at 8, and position
  // 10 stops the loop. Because of "<=", an empty header yields one entry with an empty name.
  while (pos <= header.size()) {
    std::size_t end = header.find("; ", pos);
    if (end == std::string_view::npos) end = header.size();
    const std::string_view part = header.substr(pos, end - pos);
    const std::size_t blank = part.find(' ');
    const std::string name(part.substr(0, blank));
    EXPECT_EQ(out.count(name), 0u) << "directive twice: " << name;
    out[name] = blank == std::string_view::npos ? "" : std::string(part.substr(blank + 1));
    pos = end + 2;
  }
  return out;
}

inline std::vector<std::string> split_sources(std::string_view sources) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < sources.size()) {
    std::size_t end = sources.find(' ', pos);
    if (end == std::string_view::npos) end = sources.size();
    if (end > pos) out.emplace_back(sources.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// The digest is taken over the exact bytes of the script, and the single quotes belong to the
// source expression.
inline std::string csp_hash_of(const core::Bytes& bytes) {
  const auto digest = core::sha256(bytes);
  return "'sha256-" + core::base64_encode(digest) + "'";
}

inline bool is_script_path(std::string_view path) {
  return path.ends_with(".js") || path.ends_with(".mjs");
}

}  // namespace taloma::webui::testing
