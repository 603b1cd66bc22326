#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_error.hpp"
#include "core/encoding.hpp"
#include "webui/page_files.hpp"
#include "webui/security_policy.hpp"

namespace taloma::webui {

// One answer of the page's scheme (or of the test harness's HTTP server).
struct PageAsset {
  std::string path;  // the table key that answered
  core::Bytes body;  // decompressed
  std::string content_type;
  // "Content-Type", and for HTML "Content-Security-Policy".
  std::vector<std::pair<std::string, std::string>> headers;
};

// Answers a request path from the built page with a fresh nonce for every HTML delivery.
core::Result<PageAsset> serve_page_asset(std::string_view path);

// The same over any table; tests pass their own table, hashes and nonces.
core::Result<PageAsset> serve_page_asset(PageFileTable table,
                                         std::span<const std::string_view> script_hashes,
                                         std::string_view path, const NonceSource& nonces);

}  // namespace taloma::webui
