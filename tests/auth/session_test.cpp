/*
 * Checks how a login answer from the account service becomes the session the application stores,
 * and how the stored form is read back. Most tests are tables that pair a JSON text with the
 * expected result, covering number fields, the client id search and the layouts of the rate cases.
 * Others compare a whole session, including the hash over its packages, rate cases and time zone.
 * The last test takes a normalised session and feeds it to the functions that read a stored one.
 */
#include "auth/session.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/encoding.hpp"
#include "support/hostile_json.hpp"

namespace taloma::auth {
namespace {

using nlohmann::json;

// Returns a value and so cannot use ASSERT. On an error it records a failure and hands back null,
// which lets the test go on without reading a session that is not there.
json normalized(const json& answer) {
  auto session = normalize_login_response(answer);
  EXPECT_TRUE(session.has_value()) << (session ? "" : session.error().message);
  return session ? *session : json();
}

TEST(NormalizeLoginResponse, EmailOnlyGivesTheEmptySession) {
  const json session = normalized({{"email", "  me@example.com \t"}});
  // The exact text that is hashed: compact JSON with its keys in alphabetical order. An absent
  // time zone takes part as null.
  const std::string hashed = R"({"dynamicRateCases":{},"packages":[],"serverTimezone":null})";
  // Guards the literal itself, so a slip while editing it shows up here and not as an unexplained
  // hash difference.
  ASSERT_EQ(hashed.size(), 59u);
  EXPECT_EQ(session, (json{{"dynamicRateCases", json::object()},
                           {"packages", json::array()},
                           {"packagesHash", core::md5_hex(core::as_bytes(hashed))},
                           {"purchasableProducts", nullptr},
                           {"responseAt", nullptr},
                           {"serverTimezone", nullptr},
                           {"user",
                            {{"affiliateBalance", nullptr},
                             {"affiliateId", nullptr},
                             {"affiliateVisitors", nullptr},
                             {"balance", nullptr},
                             {"clientId", nullptr},
                             {"currency", nullptr},
                             {"email", "me@example.com"},
                             {"name", nullptr},
                             {"numActiveTickets", nullptr},
                             {"numDueInvoices", nullptr},
                             {"numOverdueInvoices", nullptr}}}}));
  // The library's default object type keeps its keys sorted, and the hash relies on that order.
  EXPECT_EQ(session.begin().key(), "dynamicRateCases");
}

TEST(NormalizeLoginResponse, RefusesAnswersWithoutEmail) {
  // Besides a missing, non-text or blank e-mail, this covers answers that are not objects at all;
  // all five give the same error.
  for (const json& answer : {json::parse(R"({})"), json::parse(R"({"email":5})"), json::parse(R"({"email":"   "})"),
                             json::parse(R"(["email"])"), json(nullptr)}) {
    auto session = normalize_login_response(answer);
    ASSERT_FALSE(session.has_value()) << answer.dump();
    EXPECT_EQ(session.error(),
              core::make_app_error("API_INVALID_RESPONSE", "Login response is missing email", json(nullptr)));
  }
}

TEST(NormalizeApiNumber, Rule) {
  struct Case {
    const char* value;  // JSON text; empty: absent
    bool text;
    const char* expected;
  };
  // The flag says whether a text may stand for a number: "12" is null without it and 12 with it.
  // Whole floats become integers, so 12.0 gives 12 and -0.0 gives 0. Numbers beyond the signed
  // 64-bit range are held at its ends, but the text "1e400" is too large even for a double and
  // gives null.
  const Case cases[] = {
      {"", true, "null"},
      {"null", true, "null"},
      {"true", true, "null"},
      {"[1]", true, "null"},
      {"7", false, "7"},
      {"-7", false, "-7"},
      {"12.0", false, "12"},
      {"-0.0", false, "0"},
      {"2.5", false, "2.5"},
      {"\"12\"", false, "null"},
      {"\" 12 \"", true, "12"},
      {"\"2.5\"", true, "2.5"},
      {"\"-3e2\"", true, "-300"},
      {"\"abc\"", true, "null"},
      {"\"\"", true, "null"},
      {"\"inf\"", true, "null"},
      {"\"NaN\"", true, "null"},
      {"\"1e400\"", true, "null"},
      {"1e300", false, "9223372036854775807"},
      {"-1e300", false, "-9223372036854775808"},
      {"18446744073709551615", false, "9223372036854775807"},
  };
  for (const auto& c : cases) {
    // A null pointer stands for a key that is absent, as opposed to one whose value is null.
    json value;
    const json* ref = nullptr;
    if (*c.value != '\0') {
      value = json::parse(c.value);
      ref = &value;
    }
    const json out = normalize_api_number(ref, c.text);
    const json expected = json::parse(c.expected);
    EXPECT_EQ(out, expected) << c.value;
    // The library treats 12 and 12.0 as equal, so the kind of number needs a check of its own.
    EXPECT_EQ(out.is_number_float(), expected.is_number_float()) << c.value;
  }
}

TEST(NormalizeLoginResponse, UserFieldsFollowTheirRules) {
  const json answer = json::parse(R"({
    "email": "a@b.c", "name": "   ", "currency": " USD ", "balance": "12.50",
    "response_at": 1700000000.0,
    "client_detail": {"client": {"userid": "41", "id": 99},
                      "stats": {"numdueinvoices": " 3 ", "numoverdueinvoices": "1.5", "numactivetickets": 2}},
    "affiliate": {"id": "8", "balance": "0.25", "visitors": "x", "clientid": 5}
  })");
  const json user = normalized(answer)["user"];
  // "userid" is taken before "id" (99), and the client record before the affiliate's clientid (5).
  EXPECT_EQ(user["clientId"], 41);
  EXPECT_TRUE(user["name"].is_null());
  EXPECT_EQ(user["currency"], " USD ");
  // The balance does not accept text, so "12.50" becomes null, while the invoice counts and the
  // affiliate's balance do accept it.
  EXPECT_TRUE(user["balance"].is_null());
  EXPECT_EQ(user["numDueInvoices"], 3);
  EXPECT_EQ(user["numOverdueInvoices"], 1.5);
  EXPECT_EQ(user["numActiveTickets"], 2);
  EXPECT_EQ(user["affiliateId"], 8);
  EXPECT_EQ(user["affiliateBalance"], 0.25);
  EXPECT_TRUE(user["affiliateVisitors"].is_null());
  const json session = normalized(answer);
  EXPECT_EQ(session["responseAt"], 1700000000);
  EXPECT_TRUE(session["responseAt"].is_number_integer());
  // A time that is not a number gives null and does not fail the login.
  EXPECT_EQ(normalized({{"email", "a@b.c"}, {"response_at", "soon"}})["responseAt"], nullptr);
}

TEST(NormalizeLoginResponse, ClientIdSearch) {
  struct Case {
    const char* client_detail;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"client": {"client_id": null, "id": 3}})", "null"},            // present key decides
      {R"({"client": {"client_id": "x", "clientid": 3}})", "null"},
      {R"({"client": {"clientid": 4, "userid": 5}})", "4"},
      {R"({"client": {"other": 1}})", "77"},                             // none present: affiliate
      {R"({})", "77"},                                                   // no client record
      {R"({"client": 5, "client_detail": {"id": "6"}})", "6"},           // nested fallback record
      {R"({"client": {}, "client_detail": {"id": "6"}})", "77"},         // an object client is the record
  };
  // The affiliate's id is 77 in all cases, so a 77 in the result means that the search fell
  // through to it.
  for (const auto& c : cases) {
    const json answer = {{"email", "a@b.c"},
                         {"client_detail", json::parse(c.client_detail)},
                         {"affiliate", {{"clientid", "77"}}}};
    EXPECT_EQ(normalized(answer)["user"]["clientId"], json::parse(c.expected)) << c.client_detail;
  }
  EXPECT_TRUE(normalized({{"email", "a@b.c"}})["user"]["clientId"].is_null());
}

TEST(DynamicRateCases, Layouts) {
  struct Case {
    const char* value;
    const char* expected;
  };
  // A text is parsed as JSON first. In an object, a plain text becomes a trimmed name, the entries
  // under "cases" move up a level, and the time zone keys and numbers are dropped. In an array,
  // the key comes from id, key, value or case; an id that is present but unusable (1.5, null,
  // blank) drops the entry even if it has a key. Of two entries with the same id the later one
  // stays.
  const Case cases[] = {
      {"null", "{}"},
      {"3", "{}"},
      {"\"  \"", "{}"},
      {"\"not json\"", "{}"},
      {R"("[{\"id\":3,\"rate\":2}]")", R"({"3":{"id":3,"rate":2}})"},
      {R"({"peak":" Peak hours ","timezone":"UTC","server_timezone":"x","cases":{"c1":{"rate":2}},"n":5})",
       R"({"peak":{"name":"Peak hours"},"c1":{"rate":2}})"},
      {R"([{"id":1.5,"key":"k"},{"id":null,"key":"k"},{"id":"  ","key":"k"},{"value":"v"},7,{"case":" c "}])",
       R"({"v":{"value":"v"},"c":{"case":" c "}})"},
      {R"([{"id":"a","n":1},{"id":"a","n":2},{"key":-4}])", R"({"a":{"id":"a","n":2},"-4":{"key":-4}})"},
      {R"({"dynamic_rate_case":[{"id":"x"}],"x":{"over":true}})", R"({"x":{"over":true}})"},
  };
  for (const auto& c : cases) {
    const json value = json::parse(c.value);
    EXPECT_EQ(normalize_dynamic_rate_case(&value), json::parse(c.expected)) << c.value;
  }
}

// A text holding JSON is read like the answer around it: nested too deep it gives no cases
// instead of a recursion per level.
TEST(DynamicRateCases, DeepTextGivesNoCases) {
  // Both depths must give the same empty result; the larger one would put a heavy load on the
  // stack if each level meant another call.
  for (std::size_t depth : {std::size_t{300}, std::size_t{15'000}}) {
    const json value = taloma::testing::nested_objects(depth, "cases");
    EXPECT_EQ(normalize_dynamic_rate_case(&value), json::object()) << depth;
  }
}

TEST(DynamicRateCases, PackagesOverrideTheTopLevel) {
  const json top = {{"a", {{"from", "top"}}}, {"b", {{"from", "top"}}}};
  const json packages = json::parse(R"([
    {"dynamic_rate_case": {"a": {"from": "p1"}}},
    "not a package",
    {"dynamic_rate_case": [{"id": "a", "from": "p2"}]}
  ])");
  // "a" comes from the top level and two packages, and the last package wins with its whole entry.
  // "b" is in no package and keeps its top-level value. The entry that is not an object is
  // skipped.
  EXPECT_EQ(collect_dynamic_rate_cases(&top, packages),
            (json{{"a", {{"id", "a"}, {"from", "p2"}}}, {"b", {{"from", "top"}}}}));
}

TEST(NormalizeLoginResponse, PackagesProductsAndHash) {
  const json answer = json::parse(R"({
    "email": "a@b.c", "server_timezone": " Asia/Shanghai ",
    "package": [{"sid": 1, "node": [], "dynamic_rate_case": {"x": "X"}}],
    "purchasable_products": {"products": [{"pid": 2}]},
    "dynamic_rate_case": {"y": "Y"}
  })");
  const json session = normalized(answer);
  // Packages are passed on unchanged, including their own rate cases, which are also merged into
  // dynamicRateCases.
  EXPECT_EQ(session["packages"], answer["package"]);
  EXPECT_EQ(session["purchasableProducts"], json::parse(R"([{"pid": 2}])"));
  EXPECT_EQ(session["serverTimezone"], "Asia/Shanghai");
  EXPECT_EQ(session["dynamicRateCases"], json::parse(R"({"x":{"name":"X"},"y":{"name":"Y"}})"));
  // Covers the merged rate cases, the packages and the trimmed time zone. The purchasable products
  // are not part of it, so a change in them leaves the hash as it is.
  const std::string hashed = R"({"dynamicRateCases":{"x":{"name":"X"},"y":{"name":"Y"}},"packages":)"
                             R"([{"dynamic_rate_case":{"x":"X"},"node":[],"sid":1}],"serverTimezone":"Asia/Shanghai"})";
  EXPECT_EQ(session["packagesHash"], core::md5_hex(core::as_bytes(hashed)));

  // A value that is not a list is treated differently in the two places: the products become null,
  // the packages an empty array.
  EXPECT_TRUE(normalized({{"email", "a@b.c"}, {"purchasable_products", {{"products", {{"k", 1}}}}}})
                  ["purchasableProducts"].is_null());
  EXPECT_EQ(normalized({{"email", "a@b.c"}, {"package", {{"k", 1}}}})["packages"], json::array());
}

TEST(StoredSession, UserSummaryAndPackageFieldsReadBack) {
  const json session = normalized(json::parse(R"({
    "email": "a@b.c", "name": " Ann ", "balance": 3.5, "currency": "",
    "package": [{"sid": "2", "dynamic_rate_case": {"p": "P"}}], "response_at": "17"
  })"));
  // Rendering a stored record again changes nothing.
  EXPECT_EQ(user_summary_json(session["user"]), session["user"]);
  // A user record with a blank e-mail gives no summary at all.
  EXPECT_FALSE(user_summary_json(json{{"email", " "}}).has_value());

  auto fields = session_packages_fields(session);
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(fields->packages, session["packages"]);
  EXPECT_EQ(fields->dynamicRateCases, json::parse(R"({"p":{"name":"P"}})"));
  EXPECT_FALSE(fields->serverTimezone.has_value());
  EXPECT_EQ(fields->packagesHash, session["packagesHash"]);
  // The answer held the text "17"; the session stores it as a number.
  EXPECT_EQ(fields->responseAt, 17);

  // The hash is required: without it the stored session gives no package fields, even though
  // everything else is present.
  json no_hash = session;
  no_hash.erase("packagesHash");
  EXPECT_FALSE(session_packages_fields(no_hash).has_value());
  EXPECT_FALSE(session_packages_fields(json::array()).has_value());
  // The hash alone is enough. It is trimmed, and the missing response time reads as null.
  json bare = {{"packagesHash", " h "}};
  EXPECT_EQ(session_packages_fields(bare)->packagesHash, "h");
  EXPECT_TRUE(session_packages_fields(bare)->responseAt.is_null());
}

}  // namespace
}  // namespace taloma::auth
