/*
 * Checks what the application shell receives from the page code. The provider turns a path into
 * bytes, a content type and headers, and the application context built around it must carry the
 * grants that granted_commands() declares.
 */
#include "webui/shell_assets.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "webui/command_permissions.hpp"
#include "webui/page_files.hpp"

namespace taloma::webui {
namespace {

TEST(ShellAssets, ProviderAnswersWithThePolicyOnHtmlOnly) {
  const shell::AssetProvider provider = page_asset_provider();
  auto html = provider("/");
  ASSERT_TRUE(html.has_value());
  EXPECT_EQ(html->content_type, "text/html");
  // The policy must be the only header, and only HTML gets one; the loop below expects none on the
  // other files.
  ASSERT_EQ(html->headers.size(), 1u);
  EXPECT_EQ(html->headers.front().first, "Content-Security-Policy");
  EXPECT_NE(html->bytes.find("<title>Taloma</title>"), std::string::npos);

  for (const PageFile& file : page_files()) {
    if (file.content_type == "text/html") continue;
    auto asset = provider(file.path);
    ASSERT_TRUE(asset.has_value()) << file.path;
    EXPECT_EQ(asset->content_type, file.content_type);
    EXPECT_TRUE(asset->headers.empty());
    // Comparing with the decoded size shows that the provider hands out decompressed bytes.
    EXPECT_EQ(asset->bytes.size(), file.size);
  }
}

// One grant model: the context the application runs carries exactly the page's grants.
TEST(ShellAssets, ApplicationContextCarriesThePageGrants) {
  const auto context = shell::build_application_context(page_asset_provider());
  std::vector<std::string> in_context, declared;
  // Joins command and window into one text, so the vectors compare both parts and also the order
  // of the grants.
  for (const auto& grant : context.grants) in_context.push_back(grant.command + "@" + grant.window);
  for (const auto& grant : granted_commands()) declared.push_back(grant.command + "@" + grant.window);
  EXPECT_EQ(in_context, declared);
  EXPECT_EQ(in_context.size(), 5u);
}

}  // namespace
}  // namespace taloma::webui
