/*
 * Checks how the user settings record is turned into JSON, read back leniently, patched, compared
 * and reduced to a country for the node filter. The LoadUserSettings tests then work on a sealed
 * store file in a temporary home, either planting its plaintext directly or going through a cache.
 * They compare the raw file before and after a load to tell a read from a write: an absent record
 * is written once as defaults, while a stored one is normalised in memory and left as it was.
 */
#include "selection/settings.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/sealed_file.hpp"
#include "crypto/temp_home.hpp"
#include "state/bridge_state.hpp"

namespace taloma::selection {
namespace {

using nlohmann::json;

// Serves both as the expected dump and as the exact text stored for an empty store, so a changed
// default or a new key has to be entered here, in sorted position.
constexpr const char* kDefaultsJson =
    R"({"adBlockPrimaryEnabled":false,"autoConnect":false,"discordPresenceEnabled":true,"language":"en-US",)"
    R"("launchOnStartup":false,"localNodesEnabled":true,"privacyProtectionEnabled":false,"proxyMode":"tun",)"
    R"("secureDns":"","theme":"system","themeColor":"brand","usageRegion":"mainland-china"})";

// Comparing the whole text catches a missing key, an extra key and a changed order alike.
TEST(UserSettingsJson, DefaultsHaveExactlyTheTwelveKeysSorted) {
  EXPECT_EQ(user_settings_to_json(default_user_settings()).dump(), kDefaultsJson);
  UserSettings s;
  s.usageRegion = UsageRegion::Other;
  s.proxyMode = ProxyMode::SystemProxy;
  s.secureDns = "dns.example";
  auto j = user_settings_to_json(s);
  EXPECT_EQ(j["usageRegion"], "other");
  EXPECT_EQ(j["proxyMode"], "system-proxy");
  EXPECT_EQ(j["secureDns"], "dns.example");
  // The fallback differs from s in three fields, so equality shows that those values really came
  // from the JSON.
  EXPECT_EQ(read_user_settings(j, default_user_settings()), s);
}

TEST(UsageRegionText, ParsesOnlyTheExactTexts) {
  EXPECT_EQ(parse_usage_region("mainland-china"), UsageRegion::MainlandChina);
  EXPECT_EQ(parse_usage_region("russia"), UsageRegion::Russia);
  EXPECT_EQ(parse_usage_region("iran"), UsageRegion::Iran);
  EXPECT_EQ(parse_usage_region("other"), UsageRegion::Other);
  // Neither case nor blanks are forgiven. The parser returns nothing instead of a default, which
  // leaves the choice of a fallback to its caller.
  for (const char* bad : {"Russia", " iran", "", "china"}) EXPECT_EQ(parse_usage_region(bad), std::nullopt) << bad;
  EXPECT_EQ(usage_region_json(UsageRegion::Iran), json("iran"));
}

// One field stored with one value, and the value it reads as (in its JSON form).
struct FieldCase {
  const char* key;
  // Parsed as JSON before use, so a text value carries its own quotes: "7" here is the number 7,
  // not a string.
  std::string stored;  // JSON text
  std::string reads_as;
};

TEST(UserSettingsFields, EachFieldIsReadLeniently) {
  // A value that does not fit its field gives that field's default. Language takes some lower-case
  // short forms, so "zh" reads as zh-CN, but "RU" and " ru" end at en-US. The colour rows mark the
  // edges: color7 is accepted, color0 and color8 are not. Flags must be JSON booleans, so 1 and
  // "true" do not switch anything on, and discordPresenceEnabled stays true for null because true
  // is its default.
  const std::vector<FieldCase> cases = {
      {"language", R"("zh-hans-cn")", R"("zh-CN")"},
      {"language", R"("zh-hans")", R"("zh-CN")"},
      {"language", R"("zh")", R"("zh-CN")"},
      {"language", R"("ru")", R"("ru-RU")"},
      {"language", R"("ru-ru")", R"("ru-RU")"},
      {"language", R"("en-us")", R"("en-US")"},
      {"language", R"("RU")", R"("en-US")"},
      {"language", R"(" ru")", R"("en-US")"},
      {"language", R"("fr-FR")", R"("en-US")"},
      {"language", R"(7)", R"("en-US")"},
      {"theme", R"("light")", R"("light")"},
      {"theme", R"("dark")", R"("dark")"},
      {"theme", R"("Dark")", R"("system")"},
      {"theme", R"(null)", R"("system")"},
      {"themeColor", R"("color7")", R"("color7")"},
      {"themeColor", R"("color0")", R"("brand")"},
      {"themeColor", R"("color8")", R"("brand")"},
      {"themeColor", R"(["color1"])", R"("brand")"},
      {"launchOnStartup", R"(true)", R"(true)"},
      {"launchOnStartup", R"("true")", R"(false)"},
      {"autoConnect", R"(1)", R"(false)"},
      {"discordPresenceEnabled", R"(null)", R"(true)"},
      {"discordPresenceEnabled", R"(false)", R"(false)"},
      {"localNodesEnabled", R"("false")", R"(true)"},
      {"adBlockPrimaryEnabled", R"(true)", R"(true)"},
      {"privacyProtectionEnabled", R"(0)", R"(false)"},
      {"usageRegion", R"("russia")", R"("russia")"},
      {"usageRegion", R"("Russia")", R"("mainland-china")"},
      {"usageRegion", R"(3)", R"("mainland-china")"},
      {"proxyMode", R"("system-proxy")", R"("system-proxy")"},
      {"proxyMode", R"("TUN")", R"("tun")"},
      {"proxyMode", R"("socks")", R"("tun")"},
      {"secureDns", R"("  https://dns.example/q \t\n")", R"("https://dns.example/q")"},
      {"secureDns", "\"\\u00a0\\u3000dns\\u2003\"", R"("dns")"},
      {"secureDns", R"(53)", R"("")"},
      // The bound is on the trimmed text: 1024 bytes are kept, one more is no address.
      {"secureDns", "\"  " + std::string(1024, 'd') + " \"", "\"" + std::string(1024, 'd') + "\""},
      {"secureDns", "\"" + std::string(1025, 'd') + "\"", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.stored);
    json stored = json::object();
    stored[c.key] = json::parse(c.stored);
    auto read = read_user_settings(stored, default_user_settings());
    auto j = user_settings_to_json(read);
    EXPECT_EQ(j[c.key], json::parse(c.reads_as));
    // Every other field keeps its default.
    j.erase(c.key);
    // With the tested key removed from both sides the rest must be equal, so a bad value in one
    // field cannot spill over into another.
    auto defaults = user_settings_to_json(default_user_settings());
    defaults.erase(c.key);
    EXPECT_EQ(j, defaults);
  }
}

// Several values differ from the defaults, so a merge that fell back to a default instead of the
// current value would show. A secureDns of 7, for example, must leave "dns.example" and not an
// empty text.
UserSettings non_default_record() {
  UserSettings s;
  s.language = "ru-RU";
  s.usageRegion = UsageRegion::Russia;
  s.localNodesEnabled = false;
  s.secureDns = "dns.example";
  return s;
}

TEST(MergeSettingsPatch, ObjectPatchesChangeOnlyWhatTheyHoldAndOthersNothing) {
  const UserSettings current = non_default_record();
  struct Case {
    std::string patch;
    std::function<void(UserSettings&)> expected_change;
  };
  // A patch is read like a stored record, but with the current settings as the fallback. Blank
  // secureDns is a valid value and clears the field, while a number or 1025 bytes is rejected and
  // keeps the old address. Unknown keys are ignored, and an array is not searched for the object
  // inside it.
  const std::vector<Case> cases = {
      {R"({"theme":"light","extra":1,"secureDnsX":"x"})", [](UserSettings& s) { s.theme = "light"; }},
      {R"(null)", [](UserSettings&) {}},
      {R"([{"theme":"light"}])", [](UserSettings&) {}},
      {R"("theme")", [](UserSettings&) {}},
      {R"(12)", [](UserSettings&) {}},
      {R"(true)", [](UserSettings&) {}},
      {R"({})", [](UserSettings&) {}},
      {R"({"secureDns":"   "})", [](UserSettings& s) { s.secureDns.clear(); }},
      {R"({"secureDns":7})", [](UserSettings&) {}},
      {R"({"secureDns":")" + std::string(1025, 'd') + R"("})", [](UserSettings&) {}},
      {R"({"usageRegion":"mars"})", [](UserSettings&) {}},
      {R"({"usageRegion":"other","localNodesEnabled":true})",
       [](UserSettings& s) {
         s.usageRegion = UsageRegion::Other;
         s.localNodesEnabled = true;
       }},
      {R"({"language":"en"})", [](UserSettings& s) { s.language = "en-US"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    // Starting from the current record means that any field a case does not mention is checked as
    // unchanged.
    UserSettings expected = current;
    c.expected_change(expected);
    EXPECT_EQ(merge_settings_patch(current, json::parse(c.patch)), expected);
  }
}

TEST(SettingsDiffer, AnyFieldCountsAndTextsCompareByteForByte) {
  const UserSettings base = non_default_record();
  EXPECT_FALSE(settings_differ(base, base));
  UserSettings other = base;
  // Only the capital letter differs, and that is enough to count as a change.
  other.secureDns = "Dns.example";
  EXPECT_TRUE(settings_differ(base, other));
  // Each key changed alone.
  for (const char* patch :
       {R"({"language":"zh"})", R"({"theme":"dark"})", R"({"themeColor":"color1"})", R"({"launchOnStartup":true})",
        R"({"autoConnect":true})", R"({"discordPresenceEnabled":false})", R"({"usageRegion":"iran"})",
        R"({"localNodesEnabled":true})", R"({"proxyMode":"system-proxy"})", R"({"adBlockPrimaryEnabled":true})",
        R"({"privacyProtectionEnabled":true})", R"({"secureDns":""})"}) {
    // Each patch must hold a value that differs from the base, or its row would fail:
    // localNodesEnabled is set to true because the base has false. A new settings field needs its
    // own patch in this list.
    EXPECT_TRUE(settings_differ(base, merge_settings_patch(base, json::parse(patch)))) << patch;
  }
}

TEST(NodeFilterCountry, NoneWithLocalNodesElseTheRegionCode) {
  UserSettings s;
  // The default region is mainland China, yet there is no filter while local nodes are enabled.
  EXPECT_EQ(node_filter_country(s), std::nullopt);
  s.localNodesEnabled = false;
  EXPECT_EQ(node_filter_country(s), "CN");
  s.usageRegion = UsageRegion::Russia;
  EXPECT_EQ(node_filter_country(s), "RU");
  s.usageRegion = UsageRegion::Iran;
  EXPECT_EQ(node_filter_country(s), "IR");
  s.usageRegion = UsageRegion::Other;
  // This region has no country code, so nothing is filtered even with local nodes off.
  EXPECT_EQ(node_filter_country(s), std::nullopt);
}

class LoadUserSettings : public testing::TempHomeTest {
 protected:
  std::filesystem::path secure_path() const { return data_dir() / "secure-store.json"; }
  // Goes past the store functions, so a test can plant content that they would not write
  // themselves, such as broken JSON.
  void write_plain(std::string_view plaintext) {
    ASSERT_TRUE(crypto::seal_and_write_file(secure_path(), core::as_bytes(plaintext), "APP_STORE_WRITE_FAILED"));
  }
  std::string plaintext() {
    auto opened = crypto::read_and_open_sealed_file(secure_path(), "APP_STORE_READ_FAILED", "Failed to read store");
    // A failed read and a read that yields no content both come back as empty text, which then
    // fails the comparison with the expected plaintext.
    if (!opened || !*opened) return {};
    return std::string((*opened)->begin(), (*opened)->end());
  }
  // Each write seals with a fresh nonce, so unchanged raw bytes mean nothing was written.
  std::string raw() const { return read_text(secure_path()); }

  // The shared cache of a test. Where a restart is to be imitated, a second one is created, which
  // has nothing in memory and must go to the file.
  store::StoreCache cache;
};

TEST_F(LoadUserSettings, EmptyStoreWritesTheDefaultsOnceAndTheSecondLoadWritesNothing) {
  auto first = load_user_settings(cache);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, default_user_settings());
  // The store keeps each value as JSON text inside an outer object, so the record appears here as
  // a string and not as a nested object.
  EXPECT_EQ(plaintext(), (json{{"user.settings", kDefaultsJson}}.dump()));

  const std::string before = raw();
  auto second = load_user_settings(cache);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, default_user_settings());
  EXPECT_EQ(raw(), before);
  // A fresh process reads the same and writes nothing either.
  store::StoreCache fresh;
  EXPECT_EQ(load_user_settings(fresh), default_user_settings());
  EXPECT_EQ(raw(), before);
}

TEST_F(LoadUserSettings, ValuesThatAreNotObjectsGiveDefaultsAndStayAsTheyWere) {
  for (const char* stored : {"null", "[1,2]", "\"x\"", "5", "true"}) {
    SCOPED_TRACE(stored);
    const std::string text = json{{"user.settings", stored}}.dump();
    write_plain(text);
    // The file was just replaced behind any existing cache, so each round uses a new one and
    // cannot see the value of the round before.
    store::StoreCache fresh;
    auto loaded = load_user_settings(fresh);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, default_user_settings());
    // Defaults are written only when the key is absent. A present value of the wrong kind is
    // reported as defaults but not overwritten.
    EXPECT_EQ(plaintext(), text);
  }
}

TEST_F(LoadUserSettings, PartialOrDamagedObjectIsNormalisedWithoutWriting) {
  const std::string text =
      json{{"user.settings", R"({"language":"ru","theme":"Dark","secureDns":"  1.1.1.1  ","launchOnStartup":1,"x":2})"}}
          .dump();
  write_plain(text);
  const std::string before = raw();
  auto loaded = load_user_settings(cache);
  ASSERT_TRUE(loaded.has_value());
  // Starts from the defaults, which is what "Dark" and the launch flag 1 fall back to; the unknown
  // key x has no effect.
  UserSettings expected;
  expected.language = "ru-RU";
  expected.secureDns = "1.1.1.1";
  EXPECT_EQ(*loaded, expected);
  EXPECT_EQ(raw(), before);
}

TEST_F(LoadUserSettings, UnparsableValueIsAnError) {
  // The outer object parses, but the text under the key breaks off. Unlike a valid value of the
  // wrong kind, this is an error and does not turn into defaults.
  write_plain(json{{"user.settings", "{\"language\":"}}.dump());
  auto loaded = load_user_settings(cache);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().code, "APP_STORE_INVALID_JSON");
  EXPECT_EQ(loaded.error().message, "Store value JSON is invalid");
}

TEST_F(LoadUserSettings, SavedRecordIsSealedAndSurvivesARestart) {
  UserSettings s = non_default_record();
  s.secureDns = "private-resolver.example";
  // The aliasing constructor with an empty owner gives a pointer that does not own the cache. The
  // fixture owns it and keeps it alive, and nothing tries to delete a member.
  ASSERT_TRUE(save_user_settings_task(std::shared_ptr<store::StoreCache>(std::shared_ptr<void>(), &cache), s));
  // The address must not be readable in the file, which shows that the record was sealed before it
  // was written.
  EXPECT_EQ(raw().find("private-resolver"), std::string::npos);
  // A new cache has to take the record from disk, as after a restart.
  auto fresh = std::make_shared<store::StoreCache>();
  EXPECT_EQ(load_user_settings_task(fresh), s);
  // Without a login item the stored flag is what the synced load reports.
  s.launchOnStartup = true;
  ASSERT_TRUE(save_user_settings(*fresh, s));
  EXPECT_EQ(load_user_settings_synced_task(state::BridgeState(http::Client{}), fresh), s);
}

TEST(ApplyLaunchOnStartup, WithoutThePluginTheStatusCannotBeRead) {
  for (bool wanted : {true, false}) {
    // Both wanted values end in the same status error, so the current state is asked for before
    // anything is switched, even when turning the option off.
    auto r = apply_launch_on_startup(state::BridgeState(http::Client{}), wanted);
    ASSERT_FALSE(r.has_value());
    // The whole error is compared, including the reason in its details, so a changed wording fails
    // here too.
    EXPECT_EQ(r.error(), core::make_app_error("AUTOSTART_STATUS_FAILED", "Failed to read launch on startup status",
                                              json{{"reason", "Autostart manager is not available"}}));
  }
}

}  // namespace
}  // namespace taloma::selection
