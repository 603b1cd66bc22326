/*
 * Pins how loosely typed JSON is read and edited by the helpers that the node and route code
 * builds on. Readers trim texts and treat a value of the wrong type as absent instead of
 * converting it; setters replace a member, and the list helpers keep order. The cases need no
 * shared state and can run in any order.
 */
#include <gtest/gtest.h>

#include "node_outbound/json_edit.hpp"

using nlohmann::json;
using namespace taloma::node_outbound;

TEST(JsonEdit, TextReadTreatsBlanksNullsAndOtherTypesAsAbsent) {
  json obj = {{"blank", "  "}, {"null", nullptr}, {"zero", 0}, {"no", false}, {"ok", " a b "}};
  for (const char* key : {"blank", "null", "zero", "no", "missing"}) {
    EXPECT_FALSE(taloma::core::json_string(taloma::core::json_get(obj, key))) << key;
  }
  // Only the outer blanks go; the one between the letters stays.
  EXPECT_EQ(taloma::core::json_string(taloma::core::json_get(obj, "ok")), "a b");
}

TEST(JsonEdit, TypeMatchTrimsAndLowerCases) {
  EXPECT_TRUE(json_type_equals(json{{"type", " TUN "}}, "tun"));
  // A number is not turned into text for the comparison, even when its digits would match.
  EXPECT_FALSE(json_type_equals(json{{"type", 5}}, "5"));
  EXPECT_FALSE(json_type_equals(json{{"type", "tun2"}}, "tun"));
  EXPECT_FALSE(json_type_equals(json::array(), "tun"));
  // The Kelvin sign lower-cases to an ASCII k.
  EXPECT_TRUE(json_type_equals(json{{"type", "SOC\u212AS"}}, "socks"));
  // C is lowered while the non-ASCII capital keeps its form.
  EXPECT_EQ(keyword_lowercase("ÄbC"), "Äbc");
}

TEST(JsonEdit, ObjectItemsKeepOnlyObjectsInOrder) {
  json obj = {{"list", json::parse(R"([1, {"a": 1}, "x", {}])")}, {"notlist", {{"a", 1}}}};
  auto items = json_object_items(obj, "list");
  // Of the four entries, 1 and "x" are dropped. The empty object counts as an object and stays.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], json({{"a", 1}}));
  EXPECT_EQ(items[1], json::object());
  EXPECT_TRUE(json_object_items(obj, "missing").empty());
  EXPECT_TRUE(json_object_items(obj, "notlist").empty());
  EXPECT_EQ(objects_to_json_array(items).dump(), R"([{"a":1},{}])");
  // No items must still give an array; a default-constructed json would dump as null.
  EXPECT_EQ(objects_to_json_array({}).dump(), "[]");
}

TEST(JsonEdit, SettersReplaceAndKeepSign) {
  json obj = {{"n", "old"}};
  json_set_i64(obj, "n", -1);
  json_set_i64(obj, "big", INT64_MIN);
  json_set_string(obj, "s", "x");
  json_set_owned_string(obj, "t", std::string("y"));
  // The dump is sorted by key, not by insertion. INT64_MIN shows that the value goes through
  // neither an unsigned nor a floating-point type.
  EXPECT_EQ(obj.dump(), R"({"big":-9223372036854775808,"n":-1,"s":"x","t":"y"})");
}

TEST(JsonEdit, StringListDropsAbsentTextsKeepsDuplicates) {
  json obj = json::parse(R"({"l": [" a ", "", 3, null, "a", "b"], "s": "a"})");
  // " a " is trimmed to "a" and then equals the later entry, yet both are kept. A bare text is not
  // taken for a list of one, unlike in rule_set_tags.
  EXPECT_EQ(json_string_list(obj, "l"), (std::vector<std::string>{"a", "a", "b"}));
  EXPECT_TRUE(json_string_list(obj, "s").empty());
  EXPECT_TRUE(json_string_list(obj, "missing").empty());
  EXPECT_EQ(strings_to_json_array({"a", "b"}).dump(), R"(["a","b"])");
}

TEST(JsonEdit, PushUniqueComparesBytes) {
  std::vector<std::string> list{"direct"};
  push_unique(list, "direct");
  EXPECT_EQ(list.size(), 1u);
  push_unique(list, "Direct");
  EXPECT_EQ(list, (std::vector<std::string>{"direct", "Direct"}));
}

// allow_text decides whether a text may be read as a number at all. Even then the whole text has
// to be a finite decimal: 1e400 overflows a double, 12a has a remainder, and hexadecimal is
// refused.
TEST(JsonEdit, NumberAsF64) {
  struct Case {
    json value;
    bool allow_text;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {12, false, 12.0},
      {-3, true, -3.0},
      {12.5, false, 12.5},
      {" 12.5 ", true, 12.5},
      {"1e3", true, 1000.0},
      {"-.5", true, -0.5},
      {"12", false, std::nullopt},
      {"NaN", true, std::nullopt},
      {"inf", true, std::nullopt},
      {"1e400", true, std::nullopt},
      {"12a", true, std::nullopt},
      {"0x10", true, std::nullopt},
      {"", true, std::nullopt},
      {true, true, std::nullopt},
      {nullptr, true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_number_as_f64(&c.value, c.allow_text), c.expected) << c.value.dump();
  }
  // A null pointer stands for a missing member and gives no number, just as a JSON null does.
  EXPECT_EQ(json_number_as_f64(nullptr, true), std::nullopt);
}

TEST(JsonEdit, RouteRuleHelpers) {
  // The empty text passes, so a caller that needs at least one digit has to check for that itself.
  EXPECT_TRUE(is_all_digits(""));
  EXPECT_TRUE(is_all_digits("0123"));
  EXPECT_FALSE(is_all_digits("12a"));
  EXPECT_FALSE(is_all_digits("+1"));

  EXPECT_TRUE(rule_targets_selector_main(json{{"outbound", " selectorMain "}}));
  // The outbound may be one text or a list; one matching entry is enough. The comparison trims but
  // respects case.
  EXPECT_TRUE(rule_targets_selector_main(json{{"outbound", {"direct", "selectorMain"}}}));
  EXPECT_FALSE(rule_targets_selector_main(json{{"outbound", "selectormain"}}));
  EXPECT_FALSE(rule_targets_selector_main(json{{"rule_set", "selectorMain"}}));

  EXPECT_EQ(rule_set_tags(json{{"rule_set", " geoip-cn "}}), std::vector<std::string>{"geoip-cn"});
  EXPECT_EQ(rule_set_tags(json{{"rule_set", {"a", 1, "b"}}}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(rule_set_tags(json{{"rule_set", "  "}}).empty());
  EXPECT_TRUE(rule_set_tags(json::object()).empty());
}
