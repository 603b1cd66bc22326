/*
 * Tests the redirect decision by itself, without a network: check_redirect takes the strict flag,
 * the URLs requested so far and the target, and gives success or one of two error texts. A table
 * covers scheme and origin with a chain of one URL; the later tests cover the chain's length and
 * which of its URLs the target is judged against.
 */
#include "http/redirect.hpp"

#include <gtest/gtest.h>

namespace taloma::http {
namespace {

// Returns n URLs for n of at least 1: the first one, then /1 up to /n-1, so 3 gives /, /1 and /2.
std::vector<std::string> chain_of(std::size_t n, const std::string& first = "https://a.test/") {
  std::vector<std::string> chain{first};
  for (std::size_t i = 1; i < n; ++i) chain.push_back("https://a.test/" + std::to_string(i));
  return chain;
}

TEST(RedirectPolicy, HoldsTheStrictFlag) {
  EXPECT_TRUE(redirect_policy(true).strict);
  EXPECT_FALSE(redirect_policy(false).strict);
}

TEST(CheckRedirect, DecidesByStartSchemeOriginAndStrictness) {
  struct Case {
    const char* name;
    bool strict;
    std::string start;
    std::string target;
    bool follows;
  };
  // Hosts compare without regard to case and a missing port counts as the scheme's default, so
  // under https a.test equals a.test:443 but not a.test:8443. A lenient https start may change
  // host but not leave https; an http start stays within its origin.
  const Case cases[] = {
      {"lenient https to other https host", false, "https://a.test/x", "https://b.test/y", true},
      {"strict https to other https host", true, "https://a.test/x", "https://b.test/y", false},
      {"strict same origin other path", true, "https://a.test/x", "https://a.test/y?q=1", true},
      {"strict default port equals 443", true, "https://a.test/x", "https://a.test:443/y", true},
      {"strict other port", true, "https://a.test/x", "https://a.test:8443/y", false},
      {"strict host case folds", true, "https://A.test/x", "https://a.TEST/y", true},
      {"https to http lenient", false, "https://a.test/x", "http://a.test/y", false},
      {"https to http strict", true, "https://a.test/x", "http://a.test/y", false},
      {"https to other scheme", false, "https://a.test/x", "ftp://a.test/y", false},
      {"lenient http within origin", false, "http://a.test:8080/x", "http://a.test:8080/y", true},
      {"lenient http to other host", false, "http://a.test/x", "http://b.test/y", false},
      {"lenient http to https same host", false, "http://a.test/x", "https://a.test/y", false},
      {"lenient http default port 80", false, "http://a.test/x", "http://a.test:80/y", true},
      {"target that does not parse", false, "https://a.test/x", "https://exa mple.test/", false},
  };
  for (const auto& c : cases) {
    const auto r = check_redirect(c.strict, {c.start}, c.target);
    EXPECT_EQ(r.has_value(), c.follows) << c.name;
    if (!r) {
      EXPECT_EQ(r.error(), "Unsafe redirect refused") << c.name;
    }
  }
}

TEST(CheckRedirect, FollowsNineRedirectsAndRefusesTheTenth) {
  // The chain holds the URLs requested so far: n URLs before the n-th redirect.
  for (std::size_t n = 1; n <= 9; ++n) EXPECT_TRUE(check_redirect(true, chain_of(n), "https://a.test/next")) << n;
  // Ten URLs requested means nine redirects already followed, so this would be the tenth. The
  // limit holds for the lenient policy too.
  const auto tenth = check_redirect(false, chain_of(10), "https://a.test/next");
  ASSERT_FALSE(tenth);
  EXPECT_EQ(tenth.error(), "Too many redirects");
  // The count is checked before the target's safety.
  EXPECT_EQ(check_redirect(false, chain_of(10), "http://a.test/").error(), "Too many redirects");
}

TEST(CheckRedirect, JudgesAgainstTheFirstUrlOfTheChain) {
  // Strict: origin of the first URL, not of the last hop.
  const std::vector<std::string> chain{"https://a.test/1", "https://a.test/2"};
  EXPECT_TRUE(check_redirect(true, chain, "https://a.test/3"));
  // The target shares its origin with the last hop but not with the first URL, so comparing with
  // the last hop would let it through.
  const std::vector<std::string> moved{"https://a.test/1", "https://b.test/2"};
  EXPECT_FALSE(check_redirect(true, moved, "https://b.test/3"));
  // An http start keeps its origin rule even on the lenient policy.
  const std::vector<std::string> http_start{"http://a.test/1", "http://a.test/2"};
  // A lenient https start could go to b.test; the http start is what forbids it.
  EXPECT_FALSE(check_redirect(false, http_start, "https://b.test/"));
}

}  // namespace
}  // namespace taloma::http
