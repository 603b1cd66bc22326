/*
 * Pins down which documents the configuration parser accepts, how it normalises them, and how
 * records are written back and raw JSON values compared. Most tests copy the shared sample, change
 * one member and parse the result: one bad required member rejects the whole document, while an
 * unusable discordApplicationId becomes an empty string. Serialising gives the tests access to
 * text fields by name, and its output must parse back to the same record. The structural
 * comparison is tested apart, on values that have not been parsed into records.
 */
#include "runtime_config/record.hpp"

#include <gtest/gtest.h>

#include "runtime_config/config_fixture.hpp"

namespace taloma::runtime_config {
namespace {

using nlohmann::json;

// Required members that must hold an HTTPS URL. field_cases() runs 7 variants on each of these 12
// names, 84 cases in total.
const char* const kUrlFields[] = {"homePageUrl",       "apiBaseUrl",           "logUpUrl",
                                  "resetPasswordUrl",  "affiliatesUrlPrefix",  "tagPictureDownloadPrefix",
                                  "avatarDownloadPrefix", "latencyTestUrl",    "checkerJsonPrefix",
                                  "checkerIpLookupUrlPrefix", "checkerIpv6LookupUrl", "publicIpLookupUrl"};

TEST(RemoteAppConfigParse, ValidDocumentGivesEveryField) {
  auto c = parse_remote_app_config(rc_test::sample_document());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->homePageUrl, "https://home.example.invalid/");
  EXPECT_EQ(c->apiPath, "/client/api");
  EXPECT_EQ(c->apiUserAgent, "TalomaTest/1.0");
  // A URL with a path gets no slash appended, unlike one made of a host alone.
  EXPECT_EQ(c->avatarDownloadPrefix, "https://avatar.example.invalid/avatar");
  EXPECT_EQ(c->discordApplicationId, "987654321");
  ASSERT_EQ(c->singboxBinaries.size(), 1u);
  // A digest of six characters passes: the parser refuses a blank sha256 but does not demand full
  // length.
  EXPECT_EQ(c->singboxBinaries.at("darwin-x64"),
            (SingboxBinaryEntry{"https://dl.example.invalid/sing-box", "abc123", 1234}));
  EXPECT_EQ(c->singboxTemplates.at("cn"), (SingboxTemplateEntry{"https://dl.example.invalid/cn.json", "def456"}));
}

// One field changed (or removed, when `value` is none) on top of the valid document.
struct FieldCase {
  std::string field;
  // None removes the member, whereas json(nullptr) leaves it in place with a null value; both are
  // tested.
  std::optional<json> value;
  bool accepted;
  // Stays none for the two maps, where only acceptance is checked.
  std::optional<std::string> stored = std::nullopt;  // the text field's value when accepted
};

std::vector<FieldCase> field_cases() {
  std::vector<FieldCase> cases;
  for (const char* f : kUrlFields) {
    cases.push_back({f, std::nullopt, false});
    cases.push_back({f, json(nullptr), false});
    cases.push_back({f, json(5), false});
    cases.push_back({f, json("   "), false});
    cases.push_back({f, json("not a url"), false});
    cases.push_back({f, json("http://plain.example.invalid/"), false});
    // Blanks are trimmed, scheme and host are lowered, and an empty path becomes "/".
    cases.push_back({f, json("  HTTPS://UPPER.Example.INVALID  "), true, "https://upper.example.invalid/"});
  }
  cases.push_back({"apiPath", std::nullopt, false});
  cases.push_back({"apiPath", json("  "), false});
  cases.push_back({"apiPath", json(7), false});
  cases.push_back({"apiPath", json("  /v2/api  "), true, "/v2/api"});
  cases.push_back({"apiPath", json("https://API.example.invalid"), true, "https://api.example.invalid/"});
  cases.push_back({"apiPath", json("http://api.example.invalid/x"), false});
  cases.push_back({"apiPath", json("HTTPS://api.example.invalid/x"), true, "HTTPS://api.example.invalid/x"});
  cases.push_back({"apiPath", json("https:/"), true, "https:/"});  // too short to count as a URL
  // Has the full prefix but no host, so it is refused as a URL instead of being kept as a path.
  cases.push_back({"apiPath", json("https://"), false});
  cases.push_back({"apiUserAgent", std::nullopt, false});
  cases.push_back({"apiUserAgent", json("\t \n"), false});
  cases.push_back({"apiUserAgent", json(true), false});
  cases.push_back({"apiUserAgent", json("  Agent/2  "), true, "Agent/2"});
  // The one optional field: absent, null, a number or blanks all give an empty string, and none of
  // them rejects the document.
  cases.push_back({"discordApplicationId", std::nullopt, true, ""});
  cases.push_back({"discordApplicationId", json(nullptr), true, ""});
  cases.push_back({"discordApplicationId", json(123), true, ""});
  cases.push_back({"discordApplicationId", json("  "), true, ""});
  cases.push_back({"discordApplicationId", json(" 42 "), true, "42"});

  const json good_bin = {{"url", "https://dl.example.invalid/b"}, {"sha256", "aa"}, {"sizeBytes", 1}};
  // Both helpers start from the valid entry and alter a single member, so a rejection can only
  // come from that member.
  auto bin_with = [&](const char* key, json v) {
    json e = good_bin;
    e[key] = std::move(v);
    return json{{"darwin-x64", e}};
  };
  auto bin_without = [&](const char* key) {
    json e = good_bin;
    e.erase(key);
    return json{{"darwin-x64", e}};
  };
  cases.push_back({"singboxBinaries", std::nullopt, false});
  // A map needs at least one entry; being an object is not enough.
  cases.push_back({"singboxBinaries", json::object(), false});
  cases.push_back({"singboxBinaries", json::array(), false});
  cases.push_back({"singboxBinaries", json{{"darwin-x64", "x"}}, false});
  // A single bad entry rejects everything, even beside a valid one.
  cases.push_back({"singboxBinaries", json{{"darwin-x64", good_bin}, {"linux", 1}}, false});
  // Zero is allowed. Written in code it is a signed integer, so a non-negative signed value must
  // be accepted too.
  cases.push_back({"singboxBinaries", bin_with("sizeBytes", 0), true});
  // The largest unsigned 64-bit value, parsed from text so that it reaches the parser as an
  // unsigned number.
  cases.push_back({"singboxBinaries", bin_with("sizeBytes", json::parse("18446744073709551615")), true});
  cases.push_back({"singboxBinaries", bin_with("sizeBytes", -1), false});
  cases.push_back({"singboxBinaries", bin_with("sizeBytes", json::parse("1.5")), false});
  // Equals 1000, but the exponent makes it a float, and floats are refused even when whole.
  cases.push_back({"singboxBinaries", bin_with("sizeBytes", json::parse("1e3")), false});
  // One above the 64-bit limit; the JSON library reads it as a float, so it fails like 1.5.
  cases.push_back({"singboxBinaries", bin_with("sizeBytes", json::parse("18446744073709551616")), false});
  cases.push_back({"singboxBinaries", bin_with("sizeBytes", "12"), false});
  cases.push_back({"singboxBinaries", bin_without("sizeBytes"), false});
  cases.push_back({"singboxBinaries", bin_with("sha256", "  "), false});
  cases.push_back({"singboxBinaries", bin_without("sha256"), false});
  cases.push_back({"singboxBinaries", bin_with("url", "http://dl.example.invalid/b"), false});
  cases.push_back({"singboxBinaries", bin_without("url"), false});
  cases.push_back({"singboxTemplates", std::nullopt, false});
  cases.push_back({"singboxTemplates", json::object(), false});
  cases.push_back({"singboxTemplates", json{{"cn", json::array()}}, false});
  cases.push_back({"singboxTemplates", json{{"cn", {{"url", "https://t.example.invalid/"}}}}, false});
  cases.push_back({"singboxTemplates", json{{"cn", {{"url", "ftp://t.example.invalid/"}, {"sha256", "a"}}}}, false});
  cases.push_back({"singboxTemplates", json{{"cn", {{"url", "https://t.example.invalid/"}, {"sha256", "a"}}}}, true});
  return cases;
}

std::string text_member(const RemoteAppConfig& c, const std::string& field) {
  json s = serialize_remote_app_config(c);
  // A member that is absent or not text gives an empty string, so this helper suits text fields
  // only.
  return s[field].is_string() ? s[field].get<std::string>() : "";
}

TEST(RemoteAppConfigParse, EachFieldMissingOrInvalid) {
  for (const auto& tc : field_cases()) {
    json doc = rc_test::sample_document();
    if (tc.value) doc[tc.field] = *tc.value;
    else doc.erase(tc.field);
    auto c = parse_remote_app_config(doc);
    const std::string label = tc.field + " = " + (tc.value ? tc.value->dump() : "<missing>");
    // A mismatch ends the test, since the check below relies on `c` having the expected state; the
    // label names the case.
    ASSERT_EQ(c.has_value(), tc.accepted) << label;
    if (c && tc.stored) {
      EXPECT_EQ(text_member(*c, tc.field), *tc.stored) << label;
    }
  }
}

TEST(RemoteAppConfigParse, EntriesAreTrimmedNormalisedAndKeyedAsSpelled) {
  json doc = rc_test::sample_document();
  // Blanks are trimmed from the values but not from the key, so the entry must be looked up as "
  // b-key ". The member `x` is unknown and must not come back when the record is serialised.
  doc["singboxBinaries"] = {
      {" b-key ", {{"url", " https://DL.example.invalid "}, {"sha256", "  ff00  "}, {"sizeBytes", 0}, {"x", 1}}},
      {"a-key", {{"url", "https://dl.example.invalid/a"}, {"sha256", "aa"}, {"sizeBytes", 9}}}};
  auto c = parse_remote_app_config(doc);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->singboxBinaries.size(), 2u);
  EXPECT_EQ(c->singboxBinaries.begin()->first, " b-key ");  // byte order: the blank sorts first
  EXPECT_EQ(c->singboxBinaries.at(" b-key "), (SingboxBinaryEntry{"https://dl.example.invalid/", "ff00", 0}));
  EXPECT_FALSE(serialize_remote_app_config(*c)["singboxBinaries"][" b-key "].contains("x"));
}

TEST(RemoteAppConfigParse, NonObjectDocumentsGiveNone) {
  // The last value wraps a valid document in an array: the root itself has to be the object, and
  // the parser does not look inside.
  for (const json& doc : {json::array(), json(nullptr), json("text"), json(1), json::array({rc_test::sample_document()})}) {
    EXPECT_FALSE(parse_remote_app_config(doc)) << doc.dump();
  }
}

TEST(RemoteAppConfigSerialize, AllKeysSortedAndRoundTrips) {
  auto c = parse_remote_app_config(rc_test::sample_document());
  ASSERT_TRUE(c);
  json s = serialize_remote_app_config(*c);
  // 12 URLs, apiPath, apiUserAgent, discordApplicationId and the two maps make 17; the sample's
  // 18th member is dropped.
  EXPECT_EQ(s.size(), 17u);
  EXPECT_FALSE(s.contains("extraMember"));
  // Objects of this JSON type keep their keys sorted, so checking the first and last key pins both
  // ends.
  EXPECT_EQ(s.begin().key(), "affiliatesUrlPrefix");
  EXPECT_EQ((--s.end()).key(), "tagPictureDownloadPrefix");
  // The unsigned kind matters for sizes above the signed 64-bit range, which the parser accepts.
  EXPECT_TRUE(s["singboxBinaries"]["darwin-x64"]["sizeBytes"].is_number_unsigned());
  EXPECT_EQ(s["singboxTemplates"]["cn"], (json{{"sha256", "def456"}, {"url", "https://dl.example.invalid/cn.json"}}));
  auto again = parse_remote_app_config(s);
  ASSERT_TRUE(again);
  // The record is already normalised, so a second pass through the parser must change nothing.
  EXPECT_EQ(*again, *c);

  json no_discord = rc_test::sample_document();
  no_discord.erase("discordApplicationId");
  // The key is written even when the document had none, so a reader finds an empty string instead
  // of a gap.
  EXPECT_EQ(serialize_remote_app_config(*parse_remote_app_config(no_discord))["discordApplicationId"], "");
}

// The library's own == converts between number kinds and calls 1 and 1.0 equal, so it cannot stand
// in for this function. Kind counts at every depth, but spelling does not: 1.5 and 1.50 parse to
// the same float.
TEST(JsonStructuralEquality, NumbersCompareByKindAndKeysInAnyOrder) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"1", "1", true},
      {"1", "1.0", false},
      {"-1", "-1.0", false},
      {"1.5", "1.50", true},
      {"-3", "-3", true},
      {"18446744073709551615", "18446744073709551615", true},
      {R"({"a":1,"b":[1,"x",null]})", R"({ "b" : [1, "x", null], "a" : 1 })", true},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"({"a":{"n":1}})", R"({"a":{"n":1.0}})", false},
      {"[1,2]", "[2,1]", false},
      {"[1]", "[1,1]", false},
      {R"("a")", R"("a ")", false},
      {"true", "1", false},
      {"null", "false", false},
      {"{}", "[]", false},
  };
  for (const auto& c : cases) {
    json a = json::parse(c.a), b = json::parse(c.b);
    EXPECT_EQ(json_structurally_equal(a, b), c.equal) << c.a << " vs " << c.b;
    // Swapping the sides catches a comparison that walks only one side's members: every key of
    // {"a":1} is found in {"a":1,"b":2}, but not the other way round.
    EXPECT_EQ(json_structurally_equal(b, a), c.equal) << c.b << " vs " << c.a;
  }
  // A value built in code (a signed integer) equals the same value read from text.
  EXPECT_TRUE(json_structurally_equal(json(5), json::parse("5")));
}

}  // namespace
}  // namespace taloma::runtime_config
