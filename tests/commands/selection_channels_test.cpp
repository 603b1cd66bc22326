/*
 * Checks how the selection channels fit a stored mode, node and product to the packages of the
 * login, and who is told about the result. Packages and selections go into the store first, then
 * the application starts on that state and is called as the page would call it. An effect is
 * looked for in the reply, the stored "user.selection", the change events, the tray refreshes and
 * the selector synchronisations. A fit made by "selection:get" is saved and announced without a
 * synchronisation, while a change made by "selection:set" causes one.
 */
#include <string>
#include <vector>

#include "core/log.hpp"
#include "crypto/sealed_file.hpp"
#include "selection_channel_fixture.hpp"

namespace taloma::commands::testing {
namespace {

using selection::ModeKey;
using selection::UserSelection;

// Expected values come from the program's own serialiser and are compared whole, so a member that
// a test does not mention still has to be right.
json selection_json(ModeKey mode, std::optional<std::string> node, std::optional<std::int64_t> sid) {
  return selection::user_selection_to_json({mode, std::move(node), sid});
}

class SelectionChannels : public SelectionChannelTest {
 protected:
  // Package 7 holds a Russian node first; package 8 two plain nodes.
  json packages() const {
    // The second sid is the text "8", yet the replies below carry the number 8: both forms have to
    // be matched.
    return json::array({
        {{"sid", 7}, {"uuid", "c"}, {"node", json::array({node("a", "RU"), node("b")})}},
        {{"sid", "8"}, {"uuid", "c"}, {"node", json::array({node("x"), node("y")})}},
    });
  }
  // The base goes first because it creates the state whose store save_login() writes to.
  void SetUp() override {
    SelectionChannelTest::SetUp();
    save_login(packages());
  }
};

// No selection is stored yet, so the fit yields Smart with the first product and its first node: 7
// and "a".
TEST_F(SelectionChannels, GetFitsSavesAndAnnouncesOnce) {
  start();
  const json fitted = selection_json(ModeKey::Smart, "a", 7);
  EXPECT_EQ(data_of("selection:get"), fitted);
  EXPECT_EQ(stored("user.selection"), fitted);
  auto events = change_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["selection"], fitted);
  EXPECT_TRUE(events[0]["ts"].is_number_unsigned());
  EXPECT_EQ(events[0].size(), 2u);
  EXPECT_EQ(tray_refreshes.load(), 1);
  EXPECT_TRUE(sync_reasons().empty());

  // Already fitted: nothing is written or announced.
  const std::string before = raw_store();
  EXPECT_EQ(data_of("selection:get", json{{"ignored", true}}), fitted);
  // Comparing the sealed bytes also catches a rewrite of equal content, since every seal takes a
  // fresh nonce.
  EXPECT_EQ(raw_store(), before);
  EXPECT_EQ(change_events().size(), 1u);
  EXPECT_EQ(tray_refreshes.load(), 1);
}

// Package 7 no longer holds "b", so the fit falls back to its first node, "c". Mode and product
// are still valid and stay.
TEST_F(SelectionChannels, GetAfterThePackagesChangedRefitsTheStoredNode) {
  ASSERT_TRUE(selection::save_user_selection(state->storeCache, {ModeKey::Global, "b", 7}));
  save_login(json::array({{{"sid", 7}, {"uuid", "c"}, {"node", json::array({node("c")})}}}));
  start();
  const json fitted = selection_json(ModeKey::Global, "c", 7);
  EXPECT_EQ(data_of("selection:get"), fitted);
  EXPECT_EQ(stored("user.selection"), fitted);
  auto events = change_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["selection"], fitted);
}

// All steps run on one application, and each starts from the selection the previous one left, so
// inserting or moving a step changes what the later ones must expect.
TEST_F(SelectionChannels, SetAppliesPatchesAndAnnouncesOnlyChanges) {
  ASSERT_TRUE(selection::save_user_selection(state->storeCache, {ModeKey::Smart, "a", 7}));
  start();
  struct Step {
    const char* name;
    std::optional<json> patch;
    json reply;
    bool changed;
  };
  // The product decides which nodes are eligible. With product 7 selected, "x" belongs to package
  // 8 and becomes "a"; clearing product 8 returns to 7, where "x" is again not found and "a" is
  // taken. Text is trimmed before use (" b ", " 8 "), while 7.5, a numeric node and the wrongly
  // cased "mode.Smart" count as absent members, not as errors.
  const std::vector<Step> steps = {
      {"mode change", json{{"modeKey", "mode.global"}}, selection_json(ModeKey::Global, "a", 7), true},
      {"the mode it already has", json{{"modeKey", "mode.global"}}, selection_json(ModeKey::Global, "a", 7), false},
      {"unusable members are ignored", json{{"modeKey", "mode.Smart"}, {"nodeId", 5}, {"productSid", 7.5}},
       selection_json(ModeKey::Global, "a", 7), false},
      {"node cleared picks the first again", json{{"nodeId", nullptr}}, selection_json(ModeKey::Global, "a", 7),
       false},
      {"another node", json{{"nodeId", " b "}}, selection_json(ModeKey::Global, "b", 7), true},
      {"a node that is not eligible", json{{"nodeId", "x"}}, selection_json(ModeKey::Global, "a", 7), true},
      {"another product", json{{"productSid", 8}, {"nodeId", nullptr}}, selection_json(ModeKey::Global, "x", 8),
       true},
      {"product cleared", json{{"productSid", nullptr}}, selection_json(ModeKey::Global, "a", 7), true},
      {"product as text", json{{"productSid", " 8 "}, {"nodeId", "y"}}, selection_json(ModeKey::Global, "y", 8),
       true},
      {"null payload", json(nullptr), selection_json(ModeKey::Global, "y", 8), false},
      {"absent payload", std::nullopt, selection_json(ModeKey::Global, "y", 8), false},
      {"array payload", json::array({json{{"modeKey", "mode.direct"}}}), selection_json(ModeKey::Global, "y", 8),
       false},
  };
  // Running totals over all steps: a step that changes nothing must leave the three of them
  // exactly as they were.
  std::size_t events = 0;
  int refreshes = 0;
  std::vector<std::string> reasons;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const std::string before = raw_store();
    EXPECT_EQ(data_of("selection:set", s.patch), s.reply);
    EXPECT_EQ(stored("user.selection"), s.reply);
    if (s.changed) {
      ++events;
      ++refreshes;
      reasons.emplace_back("selection:set");
    } else {
      EXPECT_EQ(raw_store(), before);
    }
    auto announced = change_events();
    ASSERT_EQ(announced.size(), events);
    if (s.changed) {
      EXPECT_EQ(announced.back()["selection"], s.reply);
    }
    EXPECT_EQ(tray_refreshes.load(), refreshes);
    EXPECT_EQ(sync_reasons(), reasons);
  }
}

// An empty array carries no patch, but the fit still runs: "gone" is not in package 8 and becomes
// "x". The resulting change is announced and synchronised like a patched one.
TEST_F(SelectionChannels, SetWithANonObjectFitsAStaleSelection) {
  ASSERT_TRUE(selection::save_user_selection(state->storeCache, {ModeKey::Direct, "gone", 8}));
  start();
  const json fitted = selection_json(ModeKey::Direct, "x", 8);
  EXPECT_EQ(data_of("selection:set", json::array()), fitted);
  EXPECT_EQ(change_events().size(), 1u);
  EXPECT_EQ(sync_reasons(), std::vector<std::string>{"selection:set"});
}

// With local nodes off and the region set to Russia, "a" (RU) is not eligible although package 7
// lists it first, so asking for it gives "b".
TEST_F(SelectionChannels, RegionFilterHidesTheRussianNode) {
  selection::UserSettings settings;
  settings.localNodesEnabled = false;
  settings.usageRegion = selection::UsageRegion::Russia;
  ASSERT_TRUE(selection::save_user_settings(state->storeCache, settings));
  start();
  EXPECT_EQ(data_of("selection:set", json{{"nodeId", "a"}}), selection_json(ModeKey::Smart, "b", 7));
  // Local nodes back on: the Russian node may be chosen again.
  ASSERT_EQ(call("settings:set", json{{"localNodesEnabled", true}})["ok"], true);
  EXPECT_EQ(data_of("selection:set", json{{"nodeId", "a"}}), selection_json(ModeKey::Smart, "a", 7));
}

TEST_F(SelectionChannels, TrayFailureIsLoggedAndTheChangeStillAnswers) {
  start();
  // Set only after the start; the tray hook reads the flag on each refresh, so the next one fails.
  tray_fails = true;
  taloma::log::CaptureSink logs;
  EXPECT_EQ(data_of("selection:set", json{{"modeKey", "mode.split"}}), selection_json(ModeKey::Split, "a", 7));
  EXPECT_EQ(logs.count_containing("[tray] Failed to refresh after selection change: AppError { code: "
                                  "\"TRAY_UPDATE_FAILED\""),
            1u);
  // The synchronisation is still attempted although the tray refresh failed.
  EXPECT_EQ(sync_reasons(), std::vector<std::string>{"selection:set"});
}

// The store file itself opens and parses; only the text kept under "user.selection" is cut off.
// Both channels must report that and leave it, so even a valid patch does not replace the broken
// value.
TEST_F(SelectionChannels, UnreadableStoredSelectionIsTheReplyOfBothChannels) {
  const json text = {{"user.selection", "{\"modeKey\":"}};
  const std::string plain = text.dump();
  ASSERT_TRUE(crypto::seal_and_write_file(secure_store_path(), core::as_bytes(plain), "APP_STORE_WRITE_FAILED"));
  // SetUp() has already used the store through the old state. The swap has to come before start(),
  // which hands the current state to the application.
  state = std::make_shared<state::BridgeState>(http::Client{});  // nothing cached yet
  start();
  for (const char* channel : {"selection:get", "selection:set"}) {
    SCOPED_TRACE(channel);
    json reply = call(channel, json{{"modeKey", "mode.global"}});
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["data"], nullptr);
    EXPECT_EQ(reply["error"]["code"], "APP_STORE_INVALID_JSON");
    EXPECT_EQ(reply["error"]["message"], "Store value JSON is invalid");
  }
  EXPECT_TRUE(change_events().empty());
  EXPECT_EQ(tray_refreshes.load(), 0);
}

}  // namespace
}  // namespace taloma::commands::testing
