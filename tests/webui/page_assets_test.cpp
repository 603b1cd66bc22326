/*
 * Checks how page files are served: body, type, headers, the fallback to index.html and the
 * failures. Most tests run on the built-in file table and compare each answer with that table or
 * with the policy sent alongside it. The last one builds a small table of its own, because a
 * broken stream and an empty table need contents that the test controls.
 */
#include "webui/page_assets.hpp"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "webui_fixture.hpp"

namespace taloma::webui {
namespace {

using testing::as_text;
using testing::parse_csp;
using testing::split_sources;

// Returns the first header whose name matches exactly, including case, or nullopt when there is
// none.
std::optional<std::string> header(const PageAsset& asset, std::string_view name) {
  for (const auto& [key, value] : asset.headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Accepts digits only, so an unreplaced placeholder yields an empty string just as a missing style
// element does.
std::string style_nonce_in(const std::string& html) {
  std::smatch m;
  if (!std::regex_search(html, m, std::regex(R"re(<style nonce="([0-9]+)">)re"))) return {};
  return m[1].str();
}

TEST(ServePageAsset, HtmlCarriesThePolicyWithTheHashesOfEveryServedScript) {
  auto asset = serve_page_asset("/index.html");
  ASSERT_TRUE(asset.has_value()) << core::debug_string(asset.error());
  EXPECT_EQ(asset->content_type, "text/html");
  const auto csp_header = header(*asset, "Content-Security-Policy");
  ASSERT_TRUE(csp_header.has_value());
  const auto csp = parse_csp(*csp_header);

  // A multiset keeps repeats: two scripts with identical contents must be listed twice, which a
  // plain set would hide.
  std::multiset<std::string> listed;
  const auto sources = split_sources(csp.at("script-src"));
  ASSERT_FALSE(sources.empty());
  EXPECT_EQ(sources.front(), "'self'");
  for (const std::string& source : sources) {
    if (source.starts_with("'sha256-")) listed.insert(source);
  }

  // Every script as the scheme hands it out, by its own key.
  std::multiset<std::string> served;
  // Hashes the bodies as delivered, since a browser checks the policy's hash against the content
  // it receives.
  for (const PageFile& file : page_files()) {
    if (!testing::is_script_path(file.path)) continue;
    auto script = serve_page_asset(file.path);
    ASSERT_TRUE(script.has_value());
    EXPECT_EQ(script->path, file.path);
    served.insert(testing::csp_hash_of(script->body));
  }
  // Without this, a table with no scripts would pass by comparing two empty sets.
  ASSERT_FALSE(served.empty());
  EXPECT_EQ(listed, served);
}

TEST(ServePageAsset, TwoHtmlDeliveriesCarryDifferentNonces) {
  auto first = serve_page_asset("/index.html");
  // "/" is answered with index.html too, so both requests deliver the same page and only the nonce
  // should differ.
  auto second = serve_page_asset("/");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());

  const std::string html1 = as_text(first->body), html2 = as_text(second->body);
  const std::string nonce1 = style_nonce_in(html1), nonce2 = style_nonce_in(html2);
  ASSERT_FALSE(nonce1.empty());
  ASSERT_FALSE(nonce2.empty());
  EXPECT_NE(nonce1, nonce2);
  EXPECT_EQ(html1.find("__WEVRA_STYLE_NONCE__"), std::string::npos);

  const auto style1 = split_sources(parse_csp(*header(*first, "Content-Security-Policy")).at("style-src"));
  const auto style2 = split_sources(parse_csp(*header(*second, "Content-Security-Policy")).at("style-src"));
  // Compares the full source list in order, and ties each header to the nonce found in its own
  // body.
  EXPECT_EQ(style1, (std::vector<std::string>{"'self'", "'unsafe-inline'", "'nonce-" + nonce1 + "'"}));
  EXPECT_EQ(style2, (std::vector<std::string>{"'self'", "'unsafe-inline'", "'nonce-" + nonce2 + "'"}));
}

TEST(ServePageAsset, OtherFilesComeDecompressedWithTheirTypeAndNoPolicy) {
  for (const PageFile& file : page_files()) {
    // HTML is left out because its body is rewritten with a nonce on delivery and would not equal
    // the table's content.
    if (file.content_type == "text/html") continue;
    SCOPED_TRACE(std::string(file.path));
    auto asset = serve_page_asset(file.path);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->content_type, file.content_type);
    EXPECT_EQ(header(*asset, "Content-Type"), std::string(file.content_type));
    EXPECT_FALSE(header(*asset, "Content-Security-Policy").has_value());
    EXPECT_EQ(asset->body, lookup_page_file(file.path));
  }
}

TEST(ServePageAsset, UnknownPathsAreAnsweredWithIndexHtml) {
  // Even a missing file under /assets/ gets the page with its policy, not an error.
  for (const char* path : {"/", "/nodes", "/assets/gone-00000000.js"}) {
    auto asset = serve_page_asset(path);
    ASSERT_TRUE(asset.has_value()) << path;
    EXPECT_EQ(asset->path, "/index.html") << path;
    EXPECT_TRUE(header(*asset, "Content-Security-Policy").has_value()) << path;
    EXPECT_NE(as_text(asset->body).find("<title>Taloma</title>"), std::string::npos);
  }
}

TEST(ServePageAssetFixture, BrokenStreamOrMissingTableFails) {
  testing::FixtureTable fixture;
  fixture.add("/index.html", "<style nonce=\"__WEVRA_STYLE_NONCE__\">", "text/html");
  fixture.add("/assets/a-00000000.js", "export {};", "text/javascript");
  // The entry stays in the table with bytes that do not decode, so the expected error is the
  // decode failure and not "not found".
  fixture.corrupt("/assets/a-00000000.js", core::Bytes{0xde, 0xad});
  // The counter makes nonces predictable. The page below gets 7, the first value, which also shows
  // that the failed script request before it used none.
  int next = 7;
  const NonceSource nonces = [&next]() -> std::optional<std::string> { return std::to_string(next++); };

  auto broken = serve_page_asset(fixture.table(), {}, "/assets/a-00000000.js", nonces);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().code, "PAGE_FILE_DECODE_FAILED");

  auto html = serve_page_asset(fixture.table(), {}, "/x", nonces);
  ASSERT_TRUE(html.has_value());
  EXPECT_EQ(as_text(html->body), "<style nonce=\"7\">");

  // With an empty table the fallback to index.html has nothing to find either, so the request
  // fails.
  auto none = serve_page_asset(PageFileTable{}, {}, "/", nonces);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, "PAGE_FILE_NOT_FOUND");
}

}  // namespace
}  // namespace taloma::webui
