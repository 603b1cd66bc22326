/*
 * Turns a request path into a complete response: the path is resolved to a table entry, the entry
 * is decompressed, and HTML also gets nonces and a matching policy header. A failure at any step
 * returns an error instead of a partial asset.
 */
#include "webui/page_assets.hpp"

namespace taloma::webui {

core::Result<PageAsset> serve_page_asset(std::string_view path) {
  return serve_page_asset(page_files(), page_script_hashes(), path, generate_nonce);
}

core::Result<PageAsset> serve_page_asset(PageFileTable table,
                                         std::span<const std::string_view> script_hashes,
                                         std::string_view path, const NonceSource& nonces) {
  const PageFile* file = resolve_page_file(table, path);
  // Unknown paths fall back to index.html, so this is reached only when the table lacks that entry
  // too.
  if (file == nullptr) {
    return core::app_error("PAGE_FILE_NOT_FOUND", "Page file not found",
                           nlohmann::json{{"path", std::string(path)}});
  }
  auto bytes = decompress_page_file(*file);
  if (!bytes) return std::unexpected(bytes.error());

  PageAsset asset;
  asset.path = std::string(file->path);
  asset.content_type = std::string(file->content_type);
  asset.headers.emplace_back("Content-Type", asset.content_type);

  // An exact match: a type with a charset suffix would get neither nonces nor a policy header.
  if (file->content_type == "text/html") {
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto delivery = prepare_html_delivery(text, script_hashes, nonces);
    if (!delivery) return std::unexpected(delivery.error());
    // The body comes from the rewritten text, since its length changes when nonces replace the
    // placeholders.
    asset.body.assign(delivery->html.begin(), delivery->html.end());
    asset.headers.emplace_back("Content-Security-Policy",
                               std::move(delivery->content_security_policy));
  } else {
    asset.body = std::move(*bytes);
  }
  return asset;
}

}  // namespace taloma::webui
