/*
 * Pins the limits and the error texts of read_json, called either with a byte limit or with an
 * options object. Refusals are compared as whole strings, since a reason may name a limit or a
 * position but must not repeat any of the input. The accepting tests sit exactly on the same
 * limits, and the last two cover the options for lone surrogates and for watching keys.
 */
#include "core/json_read.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/hostile_json.hpp"

namespace taloma::core {
namespace {

using nlohmann::json;
using taloma::testing::nested_arrays;
using taloma::testing::nested_objects;

TEST(ReadJson, RefusesDeepAndLargeTextWithAReasonThatQuotesNothing) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t max_bytes;
    const char* reason;
  };
  // Byte positions count from 1: in {"password":secret} the brace, the quoted key and the colon
  // fill bytes 1 to 12, so the bad token starts at 13. Input that is cut short reports the
  // position just after its last byte.
  const Case cases[] = {
      {"arrays 10,000 deep", nested_arrays(10'000), kJsonStoredMaxBytes, "nesting deeper than 256 levels"},
      {"arrays 1,000,000 deep", nested_arrays(1'000'000), kJsonStoredMaxBytes, "nesting deeper than 256 levels"},
      {"objects 10,000 deep", nested_objects(10'000), kJsonStoredMaxBytes, "nesting deeper than 256 levels"},
      {"objects 1,000,000 deep", nested_objects(1'000'000), kJsonStoredMaxBytes, "nesting deeper than 256 levels"},
      {"one level too deep", nested_arrays(257), kJsonStoredMaxBytes, "nesting deeper than 256 levels"},
      {"deep inside a wide object", R"({"a":1,"b":)" + nested_objects(300) + "}", 1 << 20,
       "nesting deeper than 256 levels"},
      {"one byte too long", "\"" + std::string(8, 's') + "\"", 9, "text longer than 9 bytes"},
      {"bad token", R"({"password":secret})", 100, "syntax error at byte 13"},
      {"cut short", R"({"token":"abc)", 100, "unexpected end of input at byte 14"},
      {"lone surrogate refused by default", R"("\ud800")", 100, "syntax error at byte 8"},
      // The lexer would take a NUL for the end of the input and accept what came before it.
      {"NUL after a whole value", std::string("{\"a\":1}\0", 8), 100, "syntax error at byte 8"},
      {"NUL then more", std::string("{\"a\":1}\0{\"b\"", 12), 100, "syntax error at byte 8"},
      {"NUL inside a string", std::string("\"a\0b\"", 5), 100, "syntax error at byte 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_json(c.text, c.max_bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.reason);
  }
}

TEST(ReadJson, ReadsUpToTheBounds) {
  auto deepest = read_json(nested_arrays(256), 1 << 20);
  ASSERT_TRUE(deepest.has_value()) << deepest.error();
  auto objects = read_json(nested_objects(256), 1 << 20);
  ASSERT_TRUE(objects.has_value()) << objects.error();
  // The text is 13 bytes of JSON with three blanks around it, so the limit of 16 is met exactly
  // and white space counts towards it.
  auto exact = read_json(R"(  {"a":[1,"x"]} )", 16);
  ASSERT_TRUE(exact.has_value()) << exact.error();
  EXPECT_EQ(*exact, (json{{"a", {1, "x"}}}));
}

TEST(ReadJson, LoneSurrogatesReadAsReplacementCharacterWhenAsked) {
  struct Case {
    const char* text;
    const char* value;  // UTF-8
  };
  // A high surrogate must look at the next escape before it is replaced: in the fourth case the
  // first one stands alone, while the second still joins with its low half.
  const Case cases[] = {
      {R"("cut \ud83d")", "cut \xEF\xBF\xBD"},
      {R"("\udc00x")", "\xEF\xBF\xBDx"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},                  // a pair stays one code point
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},  // high, then a full pair
      {R"("\\ud800")", "\\ud800"},                                // an escaped backslash, no escape
      {R"("\ud800\n")", "\xEF\xBF\xBD\n"},
  };
  JsonReadOptions options;
  options.replace_lone_surrogates = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_json(c.text, options);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, json(c.value));
  }
}

TEST(ReadJson, ObserverSeesEveryKeyWithItsDepth) {
  std::vector<std::pair<std::size_t, std::string>> seen;
  JsonReadOptions options;
  // The key arrives as a view, so it is copied into a string before being kept.
  options.on_key = [&](std::size_t depth, std::string_view key) { seen.emplace_back(depth, std::string(key)); };
  auto r = read_json(R"({"v":1,"x":{"v":2},"v":3})", options);
  ASSERT_TRUE(r.has_value());
  // Members of the root object have depth 1. The second root "v" is reported as well, although a
  // parsed object keeps one value per key, so an observer can detect repeats.
  const std::vector<std::pair<std::size_t, std::string>> want = {{1, "v"}, {1, "x"}, {2, "v"}, {1, "v"}};
  EXPECT_EQ(seen, want);
}

}  // namespace
}  // namespace taloma::core
