/*
 * Runs the URL parser against a JSON conformance suite and then against hand-picked cases for
 * hosts, origins and the HTTPS check. Suite entries go from read_json through check_entry, which
 * parses the input with its base and returns the differences as text, so one failing entry does
 * not stop the rest. The direct checks need no data file and still run where the suite is absent.
 */
#include "core/url/url.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "support/ci.hpp"

namespace taloma::url {
namespace {

std::filesystem::path conformance_file() {
  const char* env = std::getenv("TALOMA_SHARED_DIR");
  // The environment variable wins over the macro of the same name; one that is set but empty
  // counts as unset.
  const std::filesystem::path dir = (env != nullptr && *env != '\0') ? env : TALOMA_SHARED_DIR;
  return dir / "testdata" / "urltestdata.json";
}

// A null base means that the input has to stand alone. A base that does not parse gives the same
// empty result as a bad input, so check_entry needs no separate case for it.
std::optional<Url> parse_with_base(const std::string& input, const nlohmann::json& base) {
  if (base.is_null()) return parse(input);
  auto parsed_base = parse(base.get<std::string>());
  if (!parsed_base) return std::nullopt;
  return parse(input, *parsed_base);
}

// Empty when the entry passes, else what differs.
std::string check_entry(const nlohmann::json& entry) {
  const auto input = entry.at("input").get<std::string>();
  const auto url = parse_with_base(input, entry.at("base"));
  // An entry marked as a failure is settled here, before the components are read: it passes only
  // if nothing was parsed. Below the next check url is known to hold a value.
  if (entry.value("failure", false)) return url ? "expected failure, got " + url->href() : "";
  if (!url) return "unexpected failure";
  const std::pair<const char*, std::string> got[] = {
      {"href", url->href()},         {"protocol", url->protocol()},
      {"username", url->username},   {"password", url->password},
      {"host", url->get_host()},     {"hostname", url->hostname()},
      {"port", url->get_port()},     {"pathname", url->pathname()},
      {"search", url->search()},     {"hash", url->hash()},
      {"origin", url->origin().serialize()},
  };
  std::string diff;
  for (const auto& [key, value] : got) {
    // An entry need not give every component; one without "origin", for instance, is judged by its
    // other fields.
    if (!entry.contains(key)) continue;
    const auto want = entry.at(key).get<std::string>();
    // Differences are collected rather than returned at the first, so one message shows all
    // components that went wrong.
    if (want != value) diff += std::string(key) + ": want \"" + want + "\" got \"" + value + "\"; ";
  }
  return diff;
}

TEST(UrlConformance, EveryEntryOfTheStandardSuite) {
  const auto file = conformance_file();
  std::ifstream stream(file);
  if (!stream) {
    TALOMA_SKIP_OR_FAIL("URL conformance data not found at " << file
                        << " (set TALOMA_SHARED_DIR to the folder holding testdata/urltestdata.json)");
  }
  std::stringstream raw;
  raw << stream.rdbuf();
  // The suite holds lone UTF-16 surrogates, which a browser reads as U+FFFD.
  core::JsonReadOptions options;
  // The size limit for the document: 64 shifted left by 20 bits is 64 MiB.
  options.max_bytes = std::size_t{64} << 20;
  options.replace_lone_surrogates = true;
  const auto cases = core::read_json(raw.str(), options);
  ASSERT_TRUE(cases.has_value()) << cases.error();

  int total = 0, passed = 0;
  for (const auto& entry : *cases) {
    if (!entry.is_object()) continue;  // section comments
    ++total;
    const auto diff = check_entry(entry);
    if (diff.empty()) {
      ++passed;
    } else {
      ADD_FAILURE() << "input \"" << entry.at("input").get<std::string>() << "\" base " << entry.at("base").dump()
                    << ": " << diff;
    }
  }
  std::cout << "URL conformance: " << passed << "/" << total << " passed\n";
  // A suite without a single object would otherwise pass with nothing checked.
  EXPECT_GT(total, 0);
}

// ---------------------------------------------------------------- direct checks

TEST(UrlParse, ResolvesAgainstBaseAndKeepsComponents) {
  const auto base = parse("https://user:pw@Example.COM:8443/a/b/c?q#f");
  ASSERT_TRUE(base);
  EXPECT_EQ(base->hostname(), "example.com");
  EXPECT_EQ(base->get_port(), "8443");
  // The base path /a/b/c loses its last segment, ".." then removes b and "." adds nothing, which
  // leaves /a/d/e. User, password and port come from the base, but its query and fragment give way
  // to those of the input.
  const auto rel = parse("../d/./e?x=1 2#frag", *base);
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->href(), "https://user:pw@example.com:8443/a/d/e?x=1%202#frag");
  EXPECT_FALSE(parse("relative/only"));
}

TEST(UrlParse, Ipv4AndIpv6Forms) {
  // In 0x7f.1 the last part fills the three remaining bytes, which gives 127.0.0.1. 017700000001
  // is octal for 0x7f000001, the same address, and 4294967295 is 2^32 - 1. Of the two runs of
  // zeros in the fifth row, the longer one becomes "::".
  const std::pair<const char*, const char*> cases[] = {
      {"http://0x7f.1/", "127.0.0.1"},
      {"http://017700000001/", "127.0.0.1"},
      {"http://4294967295/", "255.255.255.255"},
      {"http://[0:0:0:0:0:0:0:1]/", "[::1]"},
      {"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]"},
      {"http://[::ffff:192.168.0.1]/", "[::ffff:c0a8:1]"},
  };
  for (const auto& [input, host] : cases) {
    const auto url = parse(input);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->hostname(), host) << input;
  }
  // One more than 32 bits can hold, a fourth part that does not fit a byte, and a second "::",
  // which would leave the length of both gaps open.
  EXPECT_FALSE(parse("http://4294967296/"));
  EXPECT_FALSE(parse("http://1.2.3.256/"));
  EXPECT_FALSE(parse("http://[1::2::3]/"));
}

TEST(UrlParse, InternationalDomainsGoToPunycode) {
  // Inputs are UTF-8 bytes. The c of the first host is written \x63 because a plain c after \xBC
  // would be read as one more hex digit of that escape. The last row is the snowman again,
  // percent-encoded, and must lead to the same host as its raw bytes.
  const std::pair<const char*, const char*> cases[] = {
      {"https://B\xC3\xBC\x63her.example/", "xn--bcher-kva.example"},
      {"https://xn--bcher-kva.example/", "xn--bcher-kva.example"},
      // Symbols are valid in UTS #46, in either form.
      {"https://\xE2\x98\x83.net/", "xn--n3h.net"},
      {"https://\xF0\x9F\x92\xA9.la/", "xn--ls8h.la"},
      {"https://xn--ls8h.la/", "xn--ls8h.la"},
      {"https://%E2%98%83.net/", "xn--n3h.net"},
  };
  for (const auto& [input, host] : cases) {
    const auto url = parse(input);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->hostname(), host) << input;
  }
  EXPECT_FALSE(parse("https://xn--a.example/"));  // decodes to a non-valid label
  // What follows xn-- has to be ASCII, so a label cannot be half encoded.
  EXPECT_FALSE(parse("https://xn--bcher-kva\xC3\xBC.example/"));
}

// Hosts do not follow the DNS hyphen rules.
TEST(UrlParse, HyphensAnywhereInInternationalLabels) {
  // An encoded label is xn--, its ASCII characters, a hyphen as delimiter and the coded rest. The
  // first one is therefore xn-- plus "-" plus "-" plus "eha", with four hyphens in a row. The
  // third row has hyphens in third and fourth place and an upper-case letter that is folded first.
  const std::pair<const char*, const char*> cases[] = {
      {"http://-\xC3\xBC/", "xn----eha"},
      {"http://\xC3\xBC-.example/", "xn----dha.example"},
      {"http://ab--\xC3\x9C/", "xn--ab---3ra"},
      {"http://a-b-\xC3\xBC-c/", "xn--a-b--c-6ya"},
      {"http://xn----eha/", "xn----eha"},
  };
  for (const auto& [input, host] : cases) {
    const auto url = parse(input);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->hostname(), host) << input;
  }
}

TEST(UrlOrigin, DefaultPortIsTheSameOriginAndOpaqueOriginsDiffer) {
  const auto a = parse("https://example.com/x");
  const auto b = parse("https://EXAMPLE.com:443/y?z");
  const auto c = parse("https://example.com:444/");
  const auto d = parse("http://example.com/");
  ASSERT_TRUE(a && b && c && d);
  // 443 is the default for https, so the explicit port disappears and both origins have none. A
  // different port or a different scheme is each enough to part two origins.
  EXPECT_EQ(a->origin(), b->origin());
  EXPECT_NE(a->origin(), c->origin());
  EXPECT_NE(a->origin(), d->origin());
  EXPECT_EQ(a->origin().serialize(), "https://example.com");
  EXPECT_FALSE(a->origin().port().has_value());

  const auto opaque = parse("data:text/plain,hi");
  ASSERT_TRUE(opaque);
  const auto o1 = opaque->origin();
  // An opaque origin equals its copies but not the result of a second origin() call on the same
  // URL. Code that wants to compare later has to keep the first result.
  const auto copy = o1;
  EXPECT_TRUE(o1.is_opaque());
  EXPECT_EQ(o1.serialize(), "null");
  EXPECT_EQ(o1, copy);
  EXPECT_NE(o1, opaque->origin());
}

// ---------------------------------------------------------------- validate_https_url

TEST(ValidateHttpsUrl, NormalisesAcceptedUrls) {
  // Blanks are dropped at the ends only; inner ones are kept and become %20. The result is the
  // serialised URL, so scheme and host are in lower case, port 443 is gone and an empty path reads
  // "/".
  const std::pair<const char*, const char*> cases[] = {
      {"  https://example.com/a  ", "https://example.com/a"},
      {"\xE3\x80\x80https://example.com/\xC2\xA0", "https://example.com/"},  // Unicode blanks
      {"HTTPS://API.Example.COM/v1", "https://api.example.com/v1"},
      {"https://example.com:443/x", "https://example.com/x"},
      {"https://example.com", "https://example.com/"},
      {"https://example.com:8443", "https://example.com:8443/"},
      {"https://example.com/a b?c d", "https://example.com/a%20b?c%20d"},
  };
  for (const auto& [input, want] : cases) {
    const auto got = validate_https_url(input);
    ASSERT_TRUE(got) << input;
    EXPECT_EQ(*got, want) << input;
  }
}

TEST(ValidateHttpsUrl, RefusesOtherSchemesAndJunk) {
  // Both errors share one code, so only the message tells a URL of another scheme from text that
  // does not parse. "example.com/path" has neither scheme nor base and is thus invalid, as is port
  // 99999, which lies above 65535.
  const core::AppError not_https{"VALIDATION_ERROR", "Only HTTPS URLs are allowed", std::nullopt};
  const core::AppError invalid{"VALIDATION_ERROR", "Invalid URL format", std::nullopt};
  const std::pair<const char*, const core::AppError*> cases[] = {
      {"http://example.com/", &not_https},
      {"ftp://example.com/", &not_https},
      {"mailto:someone@example.com", &not_https},
      {"", &invalid},
      {"   ", &invalid},
      {"example.com/path", &invalid},
      {"https://", &invalid},
      {"https://exa mple.com/", &invalid},
      {"https://example.com:99999/", &invalid},
  };
  for (const auto& [input, want] : cases) {
    const auto got = validate_https_url(input);
    ASSERT_FALSE(got) << input;
    EXPECT_EQ(got.error(), *want) << input;
  }
}

}  // namespace
}  // namespace taloma::url
