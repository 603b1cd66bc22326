#include "webui/shell_assets.hpp"

#include <gtest/gtest.h>

#include "webui/page_files.hpp"

namespace taloma::webui {
namespace {

TEST(ShellAssets, ProviderAnswersWithThePolicyOnHtmlOnly) {
  const shell::AssetProvider provider = page_asset_provider();
  auto html = provider("/");
  ASSERT_TRUE(html.has_value());
  EXPECT_EQ(html->content_type, "text/html");
  ASSERT_EQ(html->headers.size(), 1u);
  EXPECT_EQ(html->headers.front().first, "Content-Security-Policy");
  EXPECT_NE(html->bytes.find("<title>Taloma</title>"), std::string::npos);

  for (const PageFile& file : page_files()) {
    if (file.content_type == "text/html") continue;
    auto asset = provider(file.path);
    ASSERT_TRUE(asset.has_value()) << file.path;
    EXPECT_EQ(asset->content_type, file.content_type);
    EXPECT_TRUE(asset->headers.empty());
    EXPECT_EQ(asset->bytes.size(), file.size);
  }
}

TEST(ShellAssets, GrantSetHoldsThePluginCommandsOnly) {
  EXPECT_EQ(granted_plugin_commands(),
            (std::set<std::string>{"plugin:event|listen", "plugin:event|unlisten",
                                   "plugin:window|start_dragging",
                                   "plugin:window|internal_toggle_maximize"}));
}

}  // namespace
}  // namespace taloma::webui
