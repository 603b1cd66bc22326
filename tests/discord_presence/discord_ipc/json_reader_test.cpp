/*
 * Pins the exact error texts of the UTF-8 check and the JSON syntax check, including the positions
 * they name. Both tests walk a table in which a missing error means the input is accepted.
 */
#include "discord_presence/discord_ipc/json_reader.hpp"

#include <gtest/gtest.h>

namespace taloma::discord_ipc {
namespace {

TEST(Utf8Check, NamesTheFirstFaultAndItsIndex) {
  struct Case {
    std::string bytes;
    std::optional<std::string> error;
  };
  // The index is where the faulty sequence starts, and the size counts the bytes that were still
  // valid together: after E2 82 an x cannot follow, so 2. A sequence cut off by the end of the
  // text is called incomplete instead.
  const Case cases[] = {
      {"plain {\"a\":1}", std::nullopt},
      {"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", std::nullopt},
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"a\xc3", "incomplete utf-8 byte sequence from index 1"},
      {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // a surrogate
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(utf8_error(c.bytes), c.error);
  }
}

TEST(JsonText, OneValueWithWhiteSpaceAroundIt) {
  struct Case {
    std::string text;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {" \t\r\n{\"evt\":\"READY\",\"data\":[1,-2.5e3,true,false,null,\"\\u00e9\\ud83d\\ude00\"]}\n", std::nullopt},
      {"{\"code\":4000,\"message\":\"Invalid Client ID\"}", std::nullopt},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\n\"a\" 1}", "expected `:` at line 2 column 5"},
      {"[01]", "invalid number at line 1 column 3"},
      {"\"\\ude00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {std::string(200, '['), "recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = check_json_text(c.text);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
}

}  // namespace
}  // namespace taloma::discord_ipc
