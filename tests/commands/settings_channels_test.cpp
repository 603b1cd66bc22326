/*
 * Checks how the settings channels read, patch and save "user.settings" and which side effects
 * follow. A patch is merged into the record, the login item is switched if the flag asks for it,
 * the record is saved, and then the tray is refreshed. A record that really changed also causes a
 * selector synchronisation, and one that changes the node filter refits the selection. A failure
 * up to the save must leave neither a new record nor a new registration, while a tray failure
 * after it is merely logged.
 */
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/log.hpp"
#include "crypto/sealed_file.hpp"
#include "selection/settings.hpp"
#include "selection_channel_fixture.hpp"

namespace taloma::commands::testing {
namespace {

namespace fs = std::filesystem;
using selection::UserSettings;

json defaults_json() { return selection::user_settings_to_json(selection::default_user_settings()); }

// Takes the record by value, so the caller's copy stays as it is. The update replaces whole
// top-level members and adds those that are not there yet.
json with(json record, const json& changes) {
  record.update(changes);
  return record;
}

using SettingsChannels = SelectionChannelTest;

// The reply takes "launchOnStartup" from the login item, not from the stored copy. The two are
// made to disagree here: the store says true, no entry exists, and the answer is false.
TEST_F(SettingsChannels, GetReportsTheRealRegistrationWithoutWriting) {
  start();
  EXPECT_EQ(data_of("settings:get"), defaults_json());
  // The first read of an empty store leaves the defaults in it; the check for no writing begins
  // after that.
  EXPECT_EQ(stored("user.settings"), defaults_json());

  UserSettings s;
  s.launchOnStartup = true;
  ASSERT_TRUE(selection::save_user_settings(state->storeCache, s));
  // Taken after the direct save, so that any later difference can come from the read alone.
  const std::string before = raw_store();
  EXPECT_EQ(data_of("settings:get", json::object())["launchOnStartup"], false);
  EXPECT_EQ(raw_store(), before);
  EXPECT_EQ((*stored("user.settings"))["launchOnStartup"], true);

  // The next update corrects the stored copy, without touching the registration.
  EXPECT_EQ(data_of("settings:set", json::object()), defaults_json());
  EXPECT_EQ(stored("user.settings"), defaults_json());
  // The stored true must not be taken as a wish to register: an empty patch asks for no switch.
  EXPECT_FALSE(fs::exists(autostart_entry()));
  // One refresh for the single "settings:set"; the two reads caused none.
  EXPECT_EQ(tray_refreshes.load(), 1);
}

TEST_F(SettingsChannels, ChangedRecordIsSavedPushedToTheEngineAndAnswered) {
  start();
  // "changes" is measured against the defaults, not against the previous step, so each row repeats
  // what the earlier ones set.
  struct Step {
    json patch;
    json changes;
  };
  // The replies show the normalised form: the unknown member is dropped, the spaces and the tab
  // around the resolver go, and "zh-hans" becomes "zh-CN".
  const std::vector<Step> steps = {
      {{{"theme", "dark"}}, {{"theme", "dark"}}},
      {{{"autoConnect", true}, {"unknown", 1}}, {{"theme", "dark"}, {"autoConnect", true}}},
      {{{"secureDns", "  resolver.example\t"}, {"language", "zh-hans"}},
       {{"theme", "dark"}, {"autoConnect", true}, {"secureDns", "resolver.example"}, {"language", "zh-CN"}}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].patch.dump());
    const json expected = with(defaults_json(), steps[i].changes);
    EXPECT_EQ(data_of("settings:set", steps[i].patch), expected);
    EXPECT_EQ(stored("user.settings"), expected);
    // One synchronisation for each changed record: after the third step, i is 2 and the list holds
    // three equal labels.
    EXPECT_EQ(sync_reasons(), std::vector<std::string>(i + 1, "settings:set"));
    EXPECT_EQ(tray_refreshes.load(), static_cast<int>(i + 1));
  }
  // None of these members takes part in the node filter, so the selection is not refitted.
  EXPECT_TRUE(change_events().empty());
}

// Covers an absent, null, empty, array and text payload, and an object whose values are all
// unusable: "Dark" has the wrong case and "true" is text, not a boolean. Each one is answered with
// the unchanged record instead of an error.
TEST_F(SettingsChannels, PayloadsThatChangeNothingStillSaveAndRefreshTheTray) {
  start();
  // Puts the defaults into the store first, so the byte comparison in the loop starts from an
  // existing file.
  ASSERT_EQ(data_of("settings:get"), defaults_json());
  int refreshes = 0;
  for (const std::optional<json>& payload :
       {std::optional<json>(), std::optional<json>(nullptr), std::optional<json>(json::object()),
        std::optional<json>(json::array({json{{"theme", "dark"}}})), std::optional<json>("theme"),
        std::optional<json>(json{{"theme", "Dark"}, {"launchOnStartup", "true"}})}) {
    SCOPED_TRACE(payload ? payload->dump() : "(absent)");
    const std::string before = raw_store();
    EXPECT_EQ(data_of("settings:set", payload), defaults_json());
    EXPECT_NE(raw_store(), before);  // rewritten: every seal takes a fresh nonce
    // The expected count rises before the comparison, so each payload must add exactly one
    // refresh, six in the end.
    EXPECT_EQ(tray_refreshes.load(), ++refreshes);
  }
  // Saving alone does not reach the engine; that takes a record that differs from the stored one.
  EXPECT_TRUE(sync_reasons().empty());
}

TEST_F(SettingsChannels, NodeFilterChangeRefitsTheSelection) {
  // A stored node that no package holds: any fit replaces it.
  save_login(json::array({{{"sid", 1}, {"uuid", "c"}, {"node", json::array({node("ru", "RU"), node("ir", "IR")})}}}));
  // No engine runs: the selector synchronisation of a running one reconciles the selection itself.
  state->runtimeActive = false;
  start();
  // "local_nodes" and "region" are the settings before the patch; "refits" tells whether the patch
  // alters which nodes are eligible.
  struct Case {
    const char* name;
    bool local_nodes;
    selection::UsageRegion region;
    json patch;
    bool refits;
  };
  // The region matters only while local nodes are off, so Russia to Iran refits in the first case
  // and not in the second. Turning local nodes off matters only if the region hides something:
  // mainland China does, "other" does not, which is also why going from "other" to Russia refits.
  const std::vector<Case> cases = {
      {"russia to iran without local nodes", false, selection::UsageRegion::Russia, {{"usageRegion", "iran"}}, true},
      {"russia to iran with local nodes", true, selection::UsageRegion::Russia, {{"usageRegion", "iran"}}, false},
      {"local nodes off in other", true, selection::UsageRegion::Other, {{"localNodesEnabled", false}}, false},
      {"local nodes off in mainland china", true, selection::UsageRegion::MainlandChina,
       {{"localNodesEnabled", false}}, true},
      {"other to russia without local nodes", false, selection::UsageRegion::Other, {{"usageRegion", "russia"}},
       true},
      {"theme only", false, selection::UsageRegion::Russia, {{"theme", "light"}}, false},
  };
  std::size_t events = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both records are written anew for each case, so no case depends on the outcome of an earlier
    // one.
    UserSettings s;
    s.localNodesEnabled = c.local_nodes;
    s.usageRegion = c.region;
    ASSERT_TRUE(selection::save_user_settings(state->storeCache, s));
    ASSERT_TRUE(selection::save_user_selection(state->storeCache, {selection::ModeKey::Smart, "gone", 1}));
    ASSERT_EQ(call("settings:set", c.patch)["ok"], true);
    const json selection = *stored("user.selection");
    // An untouched "gone" proves that no fit ran, because any fit would have replaced it. The
    // replacement is not named, so the check does not depend on which node the filter lets
    // through.
    if (c.refits) {
      ++events;
      EXPECT_NE(selection["nodeId"], "gone");
    } else {
      EXPECT_EQ(selection["nodeId"], "gone");
    }
    auto announced = change_events();
    // The total runs across the cases. Three of the six refit, so three events exist at the end,
    // and an event from a case that should not refit fails here.
    ASSERT_EQ(announced.size(), events);
    if (c.refits) {
      EXPECT_EQ(announced.back()["selection"], selection);
    }
  }
}

// Follows one registration through on, removed from outside, on again and off, comparing the reply
// with the entry file on disk.
TEST_F(SettingsChannels, LaunchAtLoginFollowsTheFlag) {
  start();
  EXPECT_EQ(data_of("settings:set", json{{"launchOnStartup", true}})["launchOnStartup"], true);
  EXPECT_TRUE(fs::exists(autostart_entry()));
  EXPECT_EQ(data_of("settings:get")["launchOnStartup"], true);
  // The registration removed behind the application's back is what the next read reports.
  fs::remove(autostart_entry());
  EXPECT_EQ(data_of("settings:get")["launchOnStartup"], false);
  // The stored copy still says true from the first switch, as reads do not correct it. Compared
  // with that copy alone, this request would look like nothing to do.
  EXPECT_EQ(data_of("settings:set", json{{"launchOnStartup", true}})["launchOnStartup"], true);
  EXPECT_EQ(data_of("settings:set", json{{"launchOnStartup", false}})["launchOnStartup"], false);
  EXPECT_FALSE(fs::exists(autostart_entry()));
  EXPECT_EQ((*stored("user.settings"))["launchOnStartup"], false);
}

TEST_F(SettingsChannels, WithoutThePluginSwitchingFailsAndNothingIsSaved) {
  // The state is rebuilt without a login item, so there is nothing to ask for the registration.
  start(/*with_autostart=*/false);
  ASSERT_EQ(data_of("settings:get"), defaults_json());
  json reply = call("settings:set", json{{"launchOnStartup", true}, {"theme", "dark"}});
  EXPECT_EQ(reply, (json{{"ok", false},
                         {"data", nullptr},
                         {"error",
                          {{"code", "AUTOSTART_STATUS_FAILED"},
                           {"message", "Failed to read launch on startup status"},
                           {"details", {{"reason", "Autostart manager is not available"}}}}}}));
  // The patch is applied as a whole or not at all: the valid theme is dropped together with the
  // switch that failed.
  EXPECT_EQ(stored("user.settings"), defaults_json());
  EXPECT_EQ(tray_refreshes.load(), 0);
  // Other changes still go through while the flag stays as it is.
  EXPECT_EQ(data_of("settings:set", json{{"theme", "dark"}})["theme"], "dark");
}

TEST_F(SettingsChannels, FailedRegistrationLeavesTheRecordUnsaved) {
  // A file where the autostart folder should be: the entry cannot be written.
  fs::create_directories(autostart_dir().parent_path());
  // Must be in place before the switch is tried. The read that follows still answers false instead
  // of failing on the odd file.
  std::ofstream(autostart_dir()) << "not a folder";
  start();
  ASSERT_EQ(data_of("settings:get")["launchOnStartup"], false);
  json reply = call("settings:set", json{{"launchOnStartup", true}, {"theme", "dark"}});
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["error"]["code"], "AUTOSTART_ENABLE_FAILED");
  EXPECT_EQ(reply["error"]["message"], "Failed to enable launch on startup");
  // Just the type is checked, so the wording of the reason is free to differ.
  EXPECT_TRUE(reply["error"]["details"]["reason"].is_string());
  // Registration comes before the save, so its failure leaves the stored record, the tray and the
  // engine untouched, and the theme in the same patch is not kept either.
  EXPECT_EQ(stored("user.settings"), defaults_json());
  EXPECT_EQ(tray_refreshes.load(), 0);
  EXPECT_TRUE(sync_reasons().empty());
}

// The login item is switched before the record is saved, so a failed save has to undo the switch;
// otherwise the application would start at login although the user was told the change failed.
TEST_F(SettingsChannels, FailedSaveRollsTheRegistrationBack) {
  start();
  ASSERT_EQ(data_of("settings:get"), defaults_json());  // the store is now known to this process
  // The store file replaced by a folder that is not empty: the next atomic replace fails.
  fs::remove(secure_store_path());
  // The entry inside matters: a rename could replace an empty folder on some systems, but not one
  // that holds something.
  fs::create_directories(secure_store_path() / "blocker");
  // Installed after the preparation, so it holds just what the call itself logs.
  taloma::log::CaptureSink logs;

  json reply = call("settings:set", json{{"launchOnStartup", true}});
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["error"]["code"], "APP_STORE_WRITE_FAILED");
  // Registered (its folder was made), then removed again.
  EXPECT_TRUE(fs::is_directory(autostart_dir()));
  // The folder without the entry is the trace of both steps: enabling made the folder, and the
  // rollback took away the file alone.
  EXPECT_FALSE(fs::exists(autostart_entry()));
  EXPECT_FALSE(logs.any_text_contains("Failed to rollback launch on startup"));
  EXPECT_EQ(tray_refreshes.load(), 0);
  EXPECT_TRUE(sync_reasons().empty());
}

TEST_F(SettingsChannels, SavedSettingsSurviveARestartSealed) {
  start();
  // The values as they must come back, not as they are sent: the request says "ru" and pads the
  // resolver with spaces.
  const json changes = {{"language", "ru-RU"}, {"secureDns", "private-resolver.example"}, {"usageRegion", "other"},
                        {"proxyMode", "system-proxy"}, {"adBlockPrimaryEnabled", true}};
  const json expected = with(defaults_json(), changes);
  EXPECT_EQ(data_of("settings:set", json{{"language", "ru"},
                                         {"secureDns", " private-resolver.example "},
                                         {"usageRegion", "other"},
                                         {"proxyMode", "system-proxy"},
                                         {"adBlockPrimaryEnabled", true}}),
            expected);
  // The resolver is distinctive enough to search for: absent from the raw bytes here, present in
  // the opened text below. Together the two checks show that it was saved and that it was sealed.
  EXPECT_EQ(raw_store().find("private-resolver"), std::string::npos);
  auto opened = crypto::read_and_open_sealed_file(secure_store_path(), "APP_STORE_READ_FAILED", "Failed to read store");
  // Two layers: the first test covers a read that failed, the second a read that gave no content.
  ASSERT_TRUE(opened && *opened);
  EXPECT_NE(std::string((*opened)->begin(), (*opened)->end()).find("private-resolver.example"), std::string::npos);

  // The new state has an empty cache, so the next answer can come from the file alone.
  restart();
  EXPECT_EQ(data_of("settings:get"), expected);
}

// Every caller patches a different member of the same record at the same time. If reading, merging
// and saving were not one unit, two callers could start from the same record and the later save
// would drop the earlier member.
TEST_F(SettingsChannels, ConcurrentOneFieldPatchesAllLand) {
  start();
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const bool even = round % 2 == 0;
    // From the second round on, each value differs from the one before it, so a lost patch shows
    // as a leftover: "dark" instead of "light", or "resolver-3" in round 4.
    const json changes = {{"theme", even ? "light" : "dark"},
                          {"language", even ? "ru-RU" : "zh-CN"},
                          {"autoConnect", even},
                          {"discordPresenceEnabled", !even},
                          {"adBlockPrimaryEnabled", even},
                          {"privacyProtectionEnabled", even},
                          {"secureDns", "resolver-" + std::to_string(round) + ".example"},
                          {"proxyMode", even ? "system-proxy" : "tun"}};
    std::vector<std::thread> callers;
    for (const auto& [key, value] : changes.items()) {
      // The patch is built in the capture and owned by the thread, so it does not depend on the
      // loop's key and value, which move on at once.
      callers.emplace_back([this, patch = json{{key, value}}] { EXPECT_EQ(call("settings:set", patch)["ok"], true); });
    }
    // The store is read only after all callers have ended; before that, a missing member would
    // prove nothing.
    for (auto& t : callers) t.join();
    EXPECT_EQ(stored("user.settings"), with(defaults_json(), changes));
  }
}

// A text too long for any real value must not reach the store, where it could make every later
// read fail: the settings, the identity and the announcement counts share one file.
TEST_F(SettingsChannels, OversizedTextsAreRefusedAndEveryReadWorksAfterARestart) {
  start();
  // 9 << 20 is 9,437,184 characters.
  const std::string nine_mib(std::size_t{9} << 20, 'a');
  ASSERT_EQ(data_of("settings:set", json{{"secureDns", "resolver.example"}})["secureDns"], "resolver.example");
  const std::string before = raw_store();

  // An address longer than any server's is not a setting: the field keeps its value.
  EXPECT_EQ(data_of("settings:set", json{{"secureDns", nine_mib}})["secureDns"], "resolver.example");
  // Unlike the resolver, which is quietly ignored, an oversized address is answered with an error.
  json identity = call("auth:setLoginIdentity", json{{"email", nine_mib + "@example.com"}});
  EXPECT_EQ(identity["ok"], false);
  EXPECT_EQ(identity["error"]["code"], "VALIDATION_ERROR");
  for (int i = 0; i < 2; ++i) {
    // The leading digit makes the two ids different, so the second is not a repeat of the first.
    json marked = call("app:markClientAnnouncementShown", json{{"id", std::to_string(i) + nine_mib}});
    EXPECT_EQ(marked["ok"], false);
    EXPECT_EQ(marked["error"]["code"], "VALIDATION_ERROR");
  }
  // Leaves room for small changes of the file, but not for even one of the long texts.
  EXPECT_LT(raw_store().size(), before.size() + 1024);

  restart();
  EXPECT_EQ(data_of("settings:get")["secureDns"], "resolver.example");
  // The refused address left no identity behind, not even a shortened one.
  EXPECT_EQ(data_of("auth:getLoginIdentity")["email"], nullptr);
  EXPECT_EQ(data_of("selection:get").is_object(), true);
}

// The refresh comes after the save, so its failure can no longer turn the reply into an error.
TEST_F(SettingsChannels, TrayRefreshFailureIsOnlyLogged) {
  start();
  tray_fails = true;
  taloma::log::CaptureSink logs;
  EXPECT_EQ(data_of("settings:set", json{{"theme", "light"}})["theme"], "light");
  EXPECT_EQ(logs.count_containing("[tray] Failed to refresh after settings change: AppError { code: "
                                  "\"TRAY_UPDATE_FAILED\""),
            1u);
}

}  // namespace
}  // namespace taloma::commands::testing
