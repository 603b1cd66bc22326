/*
 * Pins two byte encoders to tables of inputs and outputs, one for form data and one for URL path
 * segments, which differ on space, "*" and "~".
 */
#include "http/form.hpp"

#include <gtest/gtest.h>

namespace taloma::http {
namespace {

TEST(FormUrlencode, EncodesBytesAsTheFormSerialiserDoes) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Encoding works on bytes, so a two-byte UTF-8 character gives two escapes. The explicit length
  // 3 keeps the leading NUL.
  const Case cases[] = {
      {"", ""},
      {"AZaz09*-._", "AZaz09*-._"},
      {"a b", "a+b"},
      {"&", "%26"},
      {"~", "%7E"},
      {"/", "%2F"},
      {"+", "%2B"},
      {"%", "%25"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
      {"https://x.test/a?b=c", "https%3A%2F%2Fx.test%2Fa%3Fb%3Dc"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_urlencode(c.input), c.expected) << c.input;
}

TEST(PercentEncodePathSegment, KeepsOnlyUnreservedBytesAndWritesASpaceAsPercent20) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // In a path "+" is a literal plus, so a space needs %20.
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"hk 1", "hk%201"},
      {"+", "%2B"},
      {"*", "%2A"},
      {"/", "%2F"},
      {"?#%", "%3F%23%25"},
      {"\xC3\xA9", "%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode_path_segment(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace taloma::http
