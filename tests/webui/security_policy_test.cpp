/*
 * Checks how the Content-Security-Policy header is built and how nonces get into the HTML. A
 * policy maps directive names to source lists; content_security_policy appends nonces and script
 * hashes to it and yields the header text. prepare_html_delivery draws a nonce for each
 * placeholder, writes it into the page and returns the page, the nonces and a header that must all
 * agree. The delivery tests pass in a counting or failing source to make the results predictable,
 * and generate_nonce is tested by itself.
 */
#include "webui/security_policy.hpp"

#include <charconv>

#include <gtest/gtest.h>

#include "webui_fixture.hpp"

namespace taloma::webui {
namespace {

using testing::parse_csp;
using testing::split_sources;

// The lambda refers to the caller's counter, which must outlive it. After a delivery the counter
// shows how many nonces were drawn.
NonceSource counting_nonces(int& next) {
  return [&next]() -> std::optional<std::string> { return std::to_string(next++); };
}

TEST(ContentSecurityPolicy, ReleasePolicyHasTheElevenDirectives) {
  const ContentSecurityPolicy expected = {
      {"base-uri", "'none'"},
      {"connect-src", "'self'"},
      {"default-src", "'self'"},
      {"font-src", "'self' data:"},
      {"form-action", "'none'"},
      {"frame-src", "'none'"},
      {"img-src", "'self' data: blob: https: http:"},
      {"object-src", "'none'"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"worker-src", "'none'"},
  };
  EXPECT_EQ(release_content_security_policy(), expected);
}

TEST(ContentSecurityPolicy, SerialisesAsNameSourcesJoinedBySemicolons) {
  EXPECT_EQ(serialize_content_security_policy({{"a-src", "'self' x:"}, {"b-src", "'none'"}}),
            "a-src 'self' x:; b-src 'none'");
  EXPECT_EQ(serialize_content_security_policy({}), "");
}

TEST(ContentSecurityPolicy, ConfiguredSourcesComeFirstThenNoncesThenHashes) {
  const std::vector<std::string> style = {"11", "22"};
  const std::vector<std::string> script = {"33"};
  const std::vector<std::string_view> hashes = {"'sha256-a'", "'sha256-b'"};
  const auto csp = parse_csp(content_security_policy(style, script, hashes));
  // Extra sources extend existing directives, so the count stays at the eleven of the release
  // policy.
  EXPECT_EQ(csp.size(), 11u);
  EXPECT_EQ(csp.at("style-src"), "'self' 'unsafe-inline' 'nonce-11' 'nonce-22'");
  EXPECT_EQ(csp.at("script-src"), "'self' 'nonce-33' 'sha256-a' 'sha256-b'");
  EXPECT_EQ(csp.at("connect-src"), "'self'");
  EXPECT_EQ(csp.at("object-src"), "'none'");
}

TEST(HtmlDelivery, GivesEveryPlaceholderItsOwnNonce) {
  // The counter starts at 100, so three placeholders take 100, 101 and 102. The same values must
  // turn up in the HTML, in the two lists and in the header, since a browser compares the
  // attribute with the header.
  int next = 100;
  const std::string html =
      "<style nonce=\"__WEVRA_STYLE_NONCE__\"></style><style nonce=\"__WEVRA_STYLE_NONCE__\">"
      "</style><script nonce=\"__WEVRA_SCRIPT_NONCE__\"></script>";
  const std::vector<std::string_view> hashes = {"'sha256-h'"};
  auto delivery = prepare_html_delivery(html, hashes, counting_nonces(next));
  ASSERT_TRUE(delivery.has_value());
  EXPECT_EQ(delivery->html,
            "<style nonce=\"100\"></style><style nonce=\"101\"></style>"
            "<script nonce=\"102\"></script>");
  EXPECT_EQ(delivery->style_nonces, (std::vector<std::string>{"100", "101"}));
  EXPECT_EQ(delivery->script_nonces, (std::vector<std::string>{"102"}));
  const auto csp = parse_csp(delivery->content_security_policy);
  // Browsers that support nonces ignore 'unsafe-inline' once a nonce is listed, so each inline
  // style element needs a listed nonce.
  EXPECT_EQ(csp.at("style-src"), "'self' 'unsafe-inline' 'nonce-100' 'nonce-101'");
  EXPECT_EQ(csp.at("script-src"), "'self' 'nonce-102' 'sha256-h'");
}

TEST(HtmlDelivery, WithoutPlaceholdersAddsNoNonce) {
  int next = 1;
  auto delivery = prepare_html_delivery("<p>plain</p>", {}, counting_nonces(next));
  ASSERT_TRUE(delivery.has_value());
  EXPECT_EQ(delivery->html, "<p>plain</p>");
  // An unchanged counter proves that the source was not called at all.
  EXPECT_EQ(next, 1);
  EXPECT_EQ(parse_csp(delivery->content_security_policy).at("style-src"), "'self' 'unsafe-inline'");
}

// Without a nonce the whole delivery must fail, rather than return a page that still contains the
// placeholder.
TEST(HtmlDelivery, FailsWhenNoNonceCanBeDrawn) {
  const NonceSource broken = []() -> std::optional<std::string> { return std::nullopt; };
  auto delivery = prepare_html_delivery("<style nonce=\"__WEVRA_STYLE_NONCE__\">", {}, broken);
  ASSERT_FALSE(delivery.has_value());
  EXPECT_EQ(delivery.error().code, "PAGE_NONCE_UNAVAILABLE");
}

TEST(GenerateNonce, IsAnUnsigned64BitDecimalThatChanges) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const auto nonce = generate_nonce();
    ASSERT_TRUE(nonce.has_value());
    ASSERT_FALSE(nonce->empty());
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(nonce->data(), nonce->data() + nonce->size(), value);
    EXPECT_EQ(ec, std::errc{});
    // from_chars stops at the first character that is not a digit, so reaching the end proves that
    // the whole text is a number.
    EXPECT_EQ(end, nonce->data() + nonce->size());
    // from_chars would read "007" as 7; writing the value back gives "7" and exposes the
    // difference.
    EXPECT_EQ(std::to_string(value), *nonce) << "no leading zeros or signs";
    seen.insert(*nonce);
  }
  EXPECT_GT(seen.size(), 1u);
}

}  // namespace
}  // namespace taloma::webui
