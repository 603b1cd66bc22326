/*
 * Covers the lenient JSON readers, the saturating number conversions and the normalizing of API
 * error codes, mostly through tables. The readers take a pointer, where null means that the key is
 * missing; the tables model this with an optional, which keeps a missing key apart from a JSON
 * null. Fallback values of 7 and 9 are passed in, so a result equal to them normally shows that
 * the input was refused.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/json_util.hpp"

using nlohmann::json;
using namespace taloma::core;

namespace {

struct I64Case {
  const char* name;
  std::optional<json> value;  // nullopt: the key is missing
  std::optional<std::int64_t> expected;
};

// Turns a missing value into a null pointer and passes 7 as the fallback.
std::optional<std::int64_t> read_i64(const std::optional<json>& v) {
  return json_i64_lenient(v ? &*v : nullptr, 7);
}

}  // namespace

TEST(JsonI64Lenient, Table) {
  // An explicit null gives no value, while a missing key gives the fallback. Floats are refused
  // even when whole, as with 3.0. The text minimum has a magnitude one above the maximum, so
  // parsing the digits as a positive number first would overflow.
  const I64Case cases[] = {
      {"absent", std::nullopt, 7},
      {"null", json(nullptr), std::nullopt},
      {"42", json(42), 42},
      {"-5", json(-5), -5},
      {"u64 max", json::parse("18446744073709551615"), 7},
      {"i64 max", json::parse("9223372036854775807"), std::numeric_limits<std::int64_t>::max()},
      {"3.0", json::parse("3.0"), 7},
      {"1e2", json::parse("1e2"), 7},
      {"beyond u64", json::parse("123456789012345678901234"), 7},
      {"blanks around 12", json(" 12 "), 12},
      {"unicode blanks", json("\u3000 12\u00a0"), 12},
      {"+12", json("+12"), 12},
      {"-0", json("-0"), 0},
      {"two groups", json("1 2"), 7},
      {"lone sign", json("-"), 7},
      {"empty", json(""), 7},
      {"overflow", json("9223372036854775808"), 7},
      {"minimum", json("-9223372036854775808"), std::numeric_limits<std::int64_t>::min()},
      {"double sign", json("+-1"), 7},
      {"decimal text", json("1.5"), 7},
      {"true", json(true), 7},
      {"object", json::object(), 7},
      {"array", json::array({1}), 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_i64(c.value), c.expected) << c.name;
  }
}

TEST(JsonStr, TrimsAndTreatsBlankAsAbsent) {
  json obj = {{"a", "  abc  "}, {"b", "   "}, {"n", 5}, {"u", "\u2003x\u2003"}};
  EXPECT_EQ(json_str(json_get(obj, "a")), std::optional<std::string_view>("abc"));
  EXPECT_EQ(json_str(json_get(obj, "b")), std::nullopt);
  EXPECT_EQ(json_str(json_get(obj, "n")), std::nullopt);
  EXPECT_EQ(json_str(json_get(obj, "missing")), std::nullopt);
  EXPECT_EQ(json_string(json_get(obj, "u")), std::optional<std::string>("x"));
  // Looking up a key in something that is not an object gives a null pointer, which the readers
  // accept as absent.
  EXPECT_EQ(json_get(json::array(), "a"), nullptr);
}

TEST(JsonU64Lenient, Table) {
  const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::optional<json> value;
    std::uint64_t expected;
  };
  // Unlike the signed reader, this one treats null as absent and truncates fractions, so 2.9 gives
  // 2. The sign is judged before truncation: -0.5 falls back to 9 instead of becoming 0, while
  // -0.0 passes as 0. Finite values that are too large saturate.
  const Case cases[] = {
      {"absent", std::nullopt, 9},
      {"null", json(nullptr), 9},
      {"7", json(7), 7},
      {"negative", json(-3), 9},
      {"2.9", json(2.9), 2},
      {"negative zero", json(-0.0), 0},
      {"negative float", json(-0.5), 9},
      {"huge float saturates", json(1e30), kMax},
      {"u64 max", json(kMax), kMax},
      {"text 7", json(" 7 "), 7},
      {"text 2.9", json("2.9"), 2},
      {"text exponent", json("1e3"), 1000},
      {"text huge", json("1e400"), 9},  // reads as infinity
      {"text beyond u64", json("1e25"), kMax},
      {"text negative", json("-3"), 9},
      {"text inf", json("inf"), 9},
      {"text NaN", json("NaN"), 9},
      {"text junk", json("seven"), 9},
      {"text empty", json(""), 9},
      {"bool", json(true), 9},
      {"array", json::array(), 9},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_u64_lenient(c.value ? &*c.value : nullptr, 9), c.expected) << c.name;
  }
}

TEST(SaturatingConversions, NeverUndefined) {
  EXPECT_EQ(saturating_i64(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturating_i64(-1e300), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(saturating_i64(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(saturating_i64(-2.7), -2);
  // This is 2 to the power 64, one above the largest value; a plain cast of it would be undefined
  // behaviour.
  EXPECT_EQ(saturating_u64(18446744073709551616.0), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturating_u64(-1.0), 0u);
}

TEST(OptionalStringJson, NullWhenAbsent) {
  EXPECT_EQ(optional_string_json(std::nullopt), json(nullptr));
  EXPECT_EQ(optional_string_json(std::string("x")), json("x"));
}

TEST(NormalizeApiErrorCode, Table) {
  struct Case {
    std::optional<json> value;
    std::string expected;
  };
  // The code is trimmed, uppercased and given the prefix unless it already starts with it; "auth"
  // lacks the underscore and so becomes "AUTH_AUTH". The limit of 80 applies before the prefix is
  // added, so the longest result here has 85 characters.
  const Case cases[] = {
      {json("invalid_token"), "AUTH_INVALID_TOKEN"},
      {json("  auth_expired  "), "AUTH_EXPIRED"},
      {json("AUTH_"), "AUTH_"},
      {json("auth"), "AUTH_AUTH"},
      {json("bad-code"), "AUTH_API_ERROR"},
      {json(std::string(81, 'a')), "AUTH_API_ERROR"},
      {json(std::string(80, 'a')), "AUTH_" + std::string(80, 'A')},
      {json(42), "AUTH_API_ERROR"},
      {json(""), "AUTH_API_ERROR"},
      {json("caf\u00e9"), "AUTH_API_ERROR"},
      {std::nullopt, "AUTH_API_ERROR"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_api_error_code(c.value ? &*c.value : nullptr), c.expected)
        << (c.value ? c.value->dump() : "absent");
  }
}
