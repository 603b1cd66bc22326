/*
 * Adapts the page's asset lookup to the shell's provider interface, turning an error into a log
 * entry and an empty answer.
 */
#include "webui/shell_assets.hpp"

#include "core/log.hpp"
#include "webui/page_assets.hpp"

namespace taloma::webui {

shell::AssetProvider page_asset_provider() {
  return [](std::string_view path) -> std::optional<shell::Asset> {
    auto asset = serve_page_asset(path);
    if (!asset) {
      log::error(log::module_target("webui"), "{}", core::debug_string(asset.error()));
      return std::nullopt;
    }
    shell::Asset out;
    out.bytes.assign(asset->body.begin(), asset->body.end());
    // Moving this out leaves the header list intact, since its Content-Type entry holds its own
    // copy of the string.
    out.content_type = std::move(asset->content_type);
    for (auto& [name, value] : asset->headers) {
      // The shell sets the content type from its own field.
      if (name == "Content-Type") continue;
      out.headers.emplace_back(std::move(name), std::move(value));
    }
    return out;
  };
}

}  // namespace taloma::webui
