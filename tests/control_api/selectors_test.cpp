/*
 * Tests how the stored mode, node and settings are turned into PUT requests that switch the
 * engine's selectors, and what happens when they fail. The fixture starts the app for each test; a
 * test then saves a login with two nodes, runs an engine and marks it as running. sync_selectors
 * is one direct pass that returns its error, post_start_selector_sync adds waiting, retries, a
 * warning and a status detail, and sync_runtime_selectors does nothing while no engine runs.
 * Results are read from the engine's recorded requests, its selector state, the captured log and
 * the status events.
 */
#include "control_api/selectors.hpp"

#include <gtest/gtest.h>

#include "vpn_status/status.hpp"
#include "runtime/vpn_app_fixture.hpp"
#include "selection/selection.hpp"
#include "selection/settings.hpp"

namespace taloma::control_api {
namespace {

using nlohmann::json;
using state::VpnState;

class SelectorSync : public test::VpnAppTest {
 protected:
  // The base set-up has to come first, because start_app works on the fixture it prepares.
  void SetUp() override {
    VpnAppTest::SetUp();
    start_app();
  }
  const http::Client& client() const { return state->shared_client; }

  // Stores a login with one package, sid 1, holding the nodes "hk1" and "jp 1". Tests that leave
  // this out exercise the path without a login cache.
  void save_packages() {
    save_login(json::array(
        {{{"sid", 1}, {"uuid", "u"}, {"node", json::array({socks_node("hk1"), socks_node("jp 1")})}}}));
  }
  // The PUTs the engine saw: selector path and the name asked for.
  std::vector<std::pair<std::string, std::string>> puts(const std::string& name = "engine") const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : engine_requests(name, "PUT")) {
      out.emplace_back(r["target"], json::parse(r["body"].get<std::string>())["name"]);
    }
    return out;
  }
  // Adds the condition as 0 or 1, so only records that are both at warning level and contain the
  // text are counted.
  std::size_t warnings_containing(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& r : logs.records()) n += r.level == log::Level::Warn && r.text.find(text) != std::string::npos;
    return n;
  }
  // The first 10 is the number of sync attempts, which the refusal test confirms by counting ten
  // PUTs. The small pauses keep that test short on the real clock.
  static SelectorRetry quick_retry() { return SelectorRetry{10, 5, ReadyWait{60, 10, 1500}}; }

  // A fixture member, so every test has its own sink and its counts do not include warnings from
  // other tests.
  log::CaptureSink logs;
};

// Global mode sends both the main and the other traffic to the chosen node. Ad blocking is
// switched on, so selectorAD gets "block", while selectorPrivacy keeps "direct" because its
// setting was not touched.
TEST_F(SelectorSync, SwitchesTheFourSelectorsInOrder) {
  save_packages();
  selection::UserSettings settings;
  settings.adBlockPrimaryEnabled = true;
  ASSERT_TRUE(selection::save_user_settings(state->storeCache, settings));
  // The stored node carries blanks; the trimmed id is one of the tags and has a space of its own.
  ASSERT_TRUE(selection::save_user_selection(state->storeCache, {selection::ModeKey::Global, " jp 1 ", 1}));
  run_engine(engine_config("engine"));
  state->runtimeActive = true;
  ASSERT_TRUE(sync_selectors(state, client(), "vpn:start"));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/proxies/selectorMain", "jp 1"},
      {"/proxies/selectorOther", "jp 1"},
      {"/proxies/selectorAD", "block"},
      {"/proxies/selectorPrivacy", "direct"},
  };
  EXPECT_EQ(puts(), expected);
  // The request list shows only what was asked for; this confirms that the engine applied it.
  EXPECT_EQ(engine_state("engine")["selectors"]["selectorMain"], "jp 1");
}

// The selectors are switched one at a time and the first refusal ends the pass, so selectorAD and
// selectorPrivacy are never requested. Nothing is rolled back: selectorMain keeps its new value
// although the call as a whole failed. With no saved selection the main selector gets "auto".
TEST_F(SelectorSync, ARefusedSecondPutStopsThere) {
  save_packages();
  run_engine(engine_config("engine", {{"put_status", {{"selectorOther", 404}}}}));
  state->runtimeActive = true;
  auto synced = sync_selectors(state, client(), "vpn:start");
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().code, "SINGBOX_SELECTOR_RESPONSE_ERROR");
  EXPECT_EQ(synced.error().message, "sing-box selector update failed");
  const json& details = *synced.error().details;
  EXPECT_EQ(details["selectorTag"], "selectorOther");
  EXPECT_EQ(details["outboundTag"], "direct");  // smart mode leaves the other traffic direct
  EXPECT_EQ(details["status"], 404);
  EXPECT_TRUE(details["body"].is_string());
  const auto sent = puts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (std::pair<std::string, std::string>{"/proxies/selectorMain", "auto"}));
  EXPECT_EQ(engine_state("engine")["selectors"]["selectorMain"], "auto");  // stays switched
}

// No engine is started here, so the connection itself fails. The outer details name the selector
// and outbound, and the request's own details, with URL and method, are nested under a second
// "details" key.
TEST_F(SelectorSync, AnUnreachableEngineGivesTheRequestErrorWithTheSelectorNamed) {
  save_packages();
  state->runtimeActive = true;
  auto synced = sync_selectors(state, client(), "vpn:start");
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().code, "SINGBOX_CONTROL_UNREACHABLE");
  EXPECT_EQ(synced.error().message, "Cannot reach sing-box control API");
  const json& details = *synced.error().details;
  EXPECT_EQ(details["selectorTag"], "selectorMain");
  EXPECT_EQ(details["outboundTag"], "auto");
  EXPECT_EQ(details["details"]["url"], "http://" + controller + "/proxies/selectorMain");
  EXPECT_EQ(details["details"]["method"], "PUT");
}

TEST_F(SelectorSync, AfterAStartEveryRefusalGivesTenAttemptsOneWarningAndTheStatusDetail) {
  save_packages();
  run_engine(engine_config("engine", {{"put_status", {{"selectorMain", 500}}}}));
  vpn_status::emit_vpn_status(*state, VpnState::Connected, std::nullopt);
  // Read before the sync so that the later comparison can prove the connection time survives the
  // change of detail.
  const auto connected_at = state::read_runtime_status(*state).connectedAtMs;
  post_start_selector_sync(state, client(), quick_retry());
  // Each attempt is refused at its first selector and stops there, so the number of PUTs equals
  // the number of attempts.
  EXPECT_EQ(puts().size(), 10u);
  EXPECT_EQ(warnings_containing("[sing-box] Failed to sync selectors after process start: Some(AppError {"), 1u);
  const auto status = state::read_runtime_status(*state);
  // Traffic selection failed but the tunnel is still up, so the state stays Connected and only the
  // detail reports the problem. The two events are the one emitted by this test and the one
  // carrying that detail.
  EXPECT_EQ(status.state, VpnState::Connected);
  EXPECT_EQ(status.detail, "SELECTOR_SYNC_FAILED");
  EXPECT_EQ(status.connectedAtMs, connected_at);
  const auto events = status_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events.back()["detail"], "SELECTOR_SYNC_FAILED");
}

// A missing login cache is not a failure worth retrying: there is one warning, no PUT and no new
// status. The single event is the one this test emitted.
TEST_F(SelectorSync, WithoutALoginCacheTheStartSkipsOnceAndChangesNoStatus) {
  run_engine(engine_config("engine"));
  vpn_status::emit_vpn_status(*state, VpnState::Connected, std::nullopt);
  post_start_selector_sync(state, client(), quick_retry());
  EXPECT_EQ(warnings_containing("[sing-box] Skip selector switch after vpn:start: no login cache"), 1u);
  EXPECT_TRUE(puts().empty());
  EXPECT_EQ(state::read_runtime_status(*state).detail, std::nullopt);
  EXPECT_EQ(status_events().size(), 1u);
}

// The engine is listening and a login is saved, but runtimeActive was never set, so the call
// returns before sending or logging anything.
TEST_F(SelectorSync, NothingIsSentOrLoggedWhileNoEngineRuns) {
  save_packages();
  run_engine(engine_config("engine"));
  sync_runtime_selectors(state, client(), "settings:set");
  EXPECT_TRUE(puts().empty());
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(SelectorSync, AControlInterfaceThatNeverAnswersEndsTheStartTaskWithoutAStatus) {
  save_packages();
  vpn_status::emit_vpn_status(*state, VpnState::Connected, std::nullopt);
  // No engine is running, so the shortened readiness wait runs out. The task ends there, before
  // any selector attempt, and therefore sets no SELECTOR_SYNC_FAILED detail.
  post_start_selector_sync(state, client(), SelectorRetry{10, 5, ReadyWait{3, 5, 500}});
  EXPECT_EQ(warnings_containing("[sing-box] Control API did not become ready after process start: AppError {"), 1u);
  EXPECT_EQ(state::read_runtime_status(*state).detail, std::nullopt);
}

// Goes through the page's request path instead of calling the sync directly. Emitting Connected is
// enough here for the engine to count as running, as the test does not set runtimeActive itself.
TEST_F(SelectorSync, SelectionSetThroughThePageSwitchesTheRunningEngine) {
  save_packages();
  run_engine(engine_config("engine"));
  vpn_status::emit_vpn_status(*state, VpnState::Connected, std::nullopt);
  const json reply = call("selection:set", {{"modeKey", "mode.global"}, {"nodeId", "jp 1"}, {"productSid", 1}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  // The engine's own state is checked because the reply alone says nothing about which outbound
  // was selected.
  const json selectors = engine_state("engine")["selectors"];
  EXPECT_EQ(selectors["selectorMain"], "jp 1");
  EXPECT_EQ(selectors["selectorOther"], "jp 1");
  EXPECT_EQ(warnings_containing("selector"), 0u);
}

// The argument is a pointer so that a missing value can be passed as null. Null and non-array
// values both give an empty list; an object's members are not taken as elements.
TEST(CloneJsonArray, CopiesOnlyArrays) {
  const json array = json::array({1, "a"});
  EXPECT_EQ(clone_json_array(&array), (std::vector<json>{1, "a"}));
  const json object = json::object({{"a", 1}});
  EXPECT_TRUE(clone_json_array(&object).empty());
  EXPECT_TRUE(clone_json_array(nullptr).empty());
}

}  // namespace
}  // namespace taloma::control_api
