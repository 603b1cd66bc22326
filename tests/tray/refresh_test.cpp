/*
 * Runs tray refreshes in a headless application and checks what reaches the status item. A test
 * changes the shared `BridgeState` or the stored settings, has the main thread run `refresh_tray`,
 * and reads the result from the recording backend and from `lastTraySnapshot`. That snapshot
 * decides whether a refresh draws: an equal one means no backend calls, an empty one a full
 * redraw. The later tests follow the traffic title, whose loop starts and stops with the
 * connection, and the IPC channel that fills the latency map.
 */
#include "tray/refresh.hpp"

#include <gtest/gtest.h>

#include "commands/ipc_invoke.hpp"
#include "core/environment.hpp"
#include "rt/clock.hpp"
#include "selection/selection.hpp"
#include "selection/settings.hpp"
#include "shell/harness.hpp"
#include "store/kv_store.hpp"
#include "tray/status_item/recording_backend.hpp"
#include "tray/traffic_title.hpp"

namespace taloma::tray {
namespace {

using nlohmann::json;
using state::TrayNode;
using state::VpnState;

// The application with its shared state and a tray drawn by the recording backend, on the
// headless shell; the tray item is made as the setup hook makes it.
class TrayRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = std::make_shared<core::Environment>(core::production_environment());
    env->resource_dir = std::string(TALOMA_SOURCE_DIR) + "/resources";
    core::set_environment(env);
    shell::Builder builder;
    // The application gets the same state and registry objects that the fixture holds, so a change
    // made by a test is what the next refresh reads.
    builder.manage<state::BridgeState>(state).manage<TrayRegistry>(registry);
    ASSERT_TRUE(h.start(std::move(builder)));
    on_main([&] {
      TrayItemBuilder b{kTrayId, {}};
      b.attributes.menu_on_left_click = false;
      ASSERT_TRUE(registry->create(app(), std::move(b)));
    });
    set_packages({{42, {{"a", "Alpha", "JP"}, {"b", "Beta", "CN"}, {"c", "Gamma", std::nullopt}}}, {7, {}}});
  }
  void TearDown() override {
    // Ends a title loop that a connected test left running, before the environment and the
    // fixture's members go.
    stop_traffic_title_task(*state);
    core::set_environment(nullptr);
  }

  shell::AppHandle app() const { return h.handle(); }
  template <class F>
  void on_main(F fn) {
    // A failed `ASSERT` leaves this function, or the lambda it stands in, but not the calling
    // test, which goes on with its next line.
    ASSERT_TRUE(app().run_on_main(fn));
  }
  core::Status refresh() {
    core::Status out;
    // `out` is captured by reference, so this relies on `run_on_main` returning after the function
    // has run.
    EXPECT_TRUE(app().run_on_main([&] { out = refresh_tray(app()); }));
    return out;
  }
  // Builds a new list and swaps the pointer under the lock, so a reader that holds the earlier
  // list keeps it unchanged.
  void set_packages(std::vector<std::pair<std::int64_t, std::vector<TrayNode>>> packages) {
    auto lists = std::make_shared<state::TrayPackageNodes>();
    for (auto& [sid, nodes] : packages) lists->packages.push_back({sid, std::move(nodes)});
    *state->trayPackageNodes.lock().guard = std::move(lists);
  }
  void set_status(VpnState vpn) { state->runtimeStatus.lock().guard->state = vpn; }
  void select(selection::UserSelection s) { ASSERT_TRUE(selection::save_user_selection(state->storeCache, s)); }
  void settings(std::function<void(selection::UserSettings&)> change) {
    auto s = *selection::load_user_settings(state->storeCache);
    change(s);
    ASSERT_TRUE(selection::save_user_settings(state->storeCache, s));
  }
  RecordingStatusItemBackend::Shown shown() const { return backend->shown(kTrayId); }
  std::shared_ptr<const TraySnapshot> applied() { return *state->lastTraySnapshot.lock().guard; }
  // Entry 4 is the node submenu. With no nodes it holds a placeholder line, whose id would show up
  // here, so the empty case checks the size instead.
  std::vector<std::string> node_ids() {
    std::vector<std::string> ids;
    for (const auto& item : shown().attributes.menu->items[4].submenu) ids.push_back(item.id);
    return ids;
  }

  // Declared first and so destroyed last, after the harness and the state that work inside this
  // home.
  shell::testing::TempHome home;
  shell::testing::Harness h;
  std::shared_ptr<state::BridgeState> state = std::make_shared<state::BridgeState>(http::Client{});
  std::shared_ptr<RecordingStatusItemBackend> backend = std::make_shared<RecordingStatusItemBackend>();
  std::shared_ptr<TrayRegistry> registry = std::make_shared<TrayRegistry>(backend);
};

TEST_F(TrayRefresh, AnUnchangedSnapshotTouchesNothing) {
  ASSERT_TRUE(refresh());
  // Disconnected: the traffic title is cleared once.
  EXPECT_EQ(backend->calls(),
            (std::vector<std::string>{"show", "set_icon", "set_tooltip", "set_menu", "menu_changed", "set_title"}));
  // Kept to compare pointers below: the second refresh must leave the very same object in place,
  // not an equal copy.
  const auto first = applied();
  ASSERT_TRUE(first);
  backend->clear_calls();
  const auto generation = state->trafficTitleGeneration.load();
  ASSERT_TRUE(refresh());
  EXPECT_TRUE(backend->calls().empty());
  EXPECT_EQ(applied(), first);
  EXPECT_EQ(state->trafficTitleGeneration.load(), generation);
  EXPECT_EQ(shown().attributes.tooltip, "Taloma · Smart · Proxy Off");
  EXPECT_TRUE(shown().attributes.icon_as_template);
  // The symbol pass wrote into the shown menu.
  EXPECT_EQ(shown().attributes.menu->items[0].symbol, (shell::MenuSymbol{"network-vpn-symbolic", "Enable"}));
}

// A first start: the main thread draws the tray from the default settings and writes no store;
// the first reader off the main thread stores the defaults.
TEST_F(TrayRefresh, AFirstStartRefreshWritesNoStoreOnTheMainThread) {
  ASSERT_TRUE(refresh());
  ASSERT_TRUE(applied());
  EXPECT_EQ(applied()->locale, std::string(selection::default_user_settings().language));
  // Two levels: the outer result says that the read worked, the inner one whether the key holds a
  // value. Here the read succeeds and finds nothing.
  auto stored = store::store_get_json(state->storeCache, store::kUserSettingsKey);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored);

  ASSERT_TRUE(selection::load_user_settings_task(selection::store_cache_handle(state)));
  stored = store::store_get_json(state->storeCache, store::kUserSettingsKey);
  ASSERT_TRUE(stored && *stored);
}

TEST_F(TrayRefresh, LatencySyncRebuildsOnlyOnAChange) {
  ASSERT_TRUE(refresh());
  backend->clear_calls();
  ASSERT_TRUE(app().run_on_main([&] { (void)sync_tray_node_latency(app(), *state, json{{"latencies", {{"a", 45}}}}); }));
  // As many calls as a first refresh makes after the item's `show`.
  EXPECT_EQ(backend->calls().size(), 5u);
  backend->clear_calls();
  // The padded key is trimmed to `a`, so the map equals the one already held and no redraw
  // follows.
  ASSERT_TRUE(app().run_on_main([&] { (void)sync_tray_node_latency(app(), *state, json{{"latencies", {{" a ", 45}}}}); }));
  EXPECT_TRUE(backend->calls().empty());
}

TEST_F(TrayRefresh, PackageChoiceRegionFilterAndSelectedNode) {
  struct Case {
    const char* name;
    const char* node_id;  // null: none
    std::int64_t product_sid;
    bool local_nodes;
    const char* region;
    std::vector<std::string> ids;
    std::optional<std::string> selected;
  };
  // Package 99 does not exist, so the first package, 42, is used; package 7 exists and is taken
  // although it is empty. Beta has the country CN: with local nodes off in the region
  // mainland-china it drops out, and the selection falls to the first node left, Alpha. In the
  // region other the same switch hides nothing.
  const Case cases[] = {
      {"no match: the first package", "b", 99, true, "mainland-china",
       {"tray:node:a", "tray:node:b", "tray:node:c"}, "b"},
      {"a package without nodes", nullptr, 7, true, "mainland-china", {}, std::nullopt},
      {"local nodes hidden", "b", 42, false, "mainland-china",
       {"tray:node:a", "tray:node:c"}, "a"},
      {"region other keeps them", "b", 42, false, "other",
       {"tray:node:a", "tray:node:b", "tray:node:c"}, "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    selection::UserSelection chosen{selection::ModeKey::Split, std::nullopt, c.product_sid};
    if (c.node_id) chosen.nodeId = c.node_id;
    select(chosen);
    settings([&](selection::UserSettings& s) {
      s.localNodesEnabled = c.local_nodes;
      s.usageRegion = *selection::parse_usage_region(c.region);
    });
    ASSERT_TRUE(refresh());
    const auto snapshot = applied();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->selected_node ? std::optional(snapshot->selected_node->id) : std::nullopt, c.selected);
    if (c.ids.empty()) {
      EXPECT_EQ(shown().attributes.menu->items[4].submenu.size(), 1u);
      EXPECT_FALSE(shown().attributes.menu->items[4].enabled);
    } else {
      EXPECT_EQ(node_ids(), c.ids);
    }
  }
  // The filter never changes what is stored.
  EXPECT_EQ(selection::load_user_selection(state->storeCache)->nodeId, "b");
}

TEST_F(TrayRefresh, ACountryWithBlanksAndAnyCaseIsHidden) {
  // For the filter the country is trimmed and its case ignored, unlike for the flag, which needs
  // exact capitals. The region stays at its default, so this relies on a default that hides CN.
  set_packages({{42, {{"a", "Alpha", " cn "}, {"b", "Beta", std::nullopt}}}});
  select({selection::ModeKey::Global, std::nullopt, 42});
  settings([](selection::UserSettings& s) { s.localNodesEnabled = false; });
  ASSERT_TRUE(refresh());
  EXPECT_EQ(node_ids(), std::vector<std::string>{"tray:node:b"});
}

// The setup hook's status changes (a recovery) come before it builds the tray.
TEST_F(TrayRefresh, BeforeTheTrayIsFirstBuiltARefreshIsNoError) {
  (void)registry->remove(kTrayId);
  // `SetUp` made an item, but no snapshot was ever drawn. That is the difference from the next
  // test, where a missing item is an error.
  set_status(VpnState::Disconnected);
  EXPECT_TRUE(refresh());
  EXPECT_FALSE(applied());
}

TEST_F(TrayRefresh, WithoutAnItemItFailsAndTheNextRefreshRebuilds) {
  ASSERT_TRUE(refresh());
  auto removed = registry->remove(kTrayId);
  set_status(VpnState::Connecting);
  auto failed = refresh();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), core::make_app_error("TRAY_NOT_INITIALIZED", "Tray icon is not initialized"));
  // The failure drops the earlier snapshot. Otherwise a new item could be compared with what the
  // lost one showed and stay undrawn.
  EXPECT_FALSE(applied());
  on_main([&] { ASSERT_TRUE(registry->create(app(), {kTrayId, {}})); });
  backend->clear_calls();
  ASSERT_TRUE(refresh());
  EXPECT_FALSE(backend->calls().empty());
  EXPECT_EQ(shown().attributes.menu->items[0].text, "Disable");
}

TEST_F(TrayRefresh, AFailedIconLeavesTheSnapshotEmpty) {
  backend->fail("set_icon", "no icon today");
  auto failed = refresh();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), core::make_app_error("TRAY_UPDATE_FAILED", "Failed to update tray icon",
                                                 json{{"reason", "no icon today"}}));
  EXPECT_FALSE(applied());
  backend->clear_failures();
  // Nothing in the state has changed since the failure; the refresh draws because no snapshot was
  // kept.
  ASSERT_TRUE(refresh());
  EXPECT_TRUE(applied());
}

TEST_F(TrayRefresh, QuittingMakesEveryRefreshANoOp) {
  state->quitting.store(true);
  ASSERT_TRUE(schedule_tray_refresh(app()));  // from this thread: nothing is posted
  ASSERT_TRUE(refresh());
  // The one call comes from making the item in `SetUp`.
  EXPECT_EQ(backend->calls(), std::vector<std::string>{"show"});
}

TEST_F(TrayRefresh, FromAnotherThreadTheRefreshIsPosted) {
  ASSERT_TRUE(schedule_tray_refresh(app()));
  ASSERT_TRUE(shell::testing::eventually([&] { return applied() != nullptr; }));
}

TEST_F(TrayRefresh, ReleasingAnOperationFlagRefreshes) {
  ASSERT_TRUE(refresh());
  state->vpnOperationInProgress.store(true);
  ASSERT_TRUE(refresh());
  EXPECT_FALSE(shown().attributes.menu->items[0].enabled);
  state->vpnOperationInProgress.store(false);
  // Clearing the flag does not redraw by itself; the refresh has to be asked for. It runs on the
  // main thread, hence the polling.
  ASSERT_TRUE(schedule_tray_refresh(app()));
  ASSERT_TRUE(shell::testing::eventually([&] { return shown().attributes.menu->items[0].enabled; }));
}

// ---- the traffic title ----

TEST_F(TrayRefresh, TrafficTitleFollowsTheConnectedState) {
  set_status(VpnState::Connected);
  {
    // The block frees the lock before the refresh, since the title is computed from this same
    // record. 300 up and 212 down give 512B.
    auto traffic = state->trafficRecord.lock();
    traffic.guard->uploadTotalBytes = 300;
    traffic.guard->downloadTotalBytes = 212;
  }
  ASSERT_TRUE(refresh());
  EXPECT_TRUE(state->trafficTitleRunning.load());
  const auto generation = state->trafficTitleGeneration.load();
  ASSERT_TRUE(shell::testing::eventually([&] { return shown().title == "512B"; }));

  // A second refresh with a changed snapshot keeps the one loop.
  *state->trayNodeLatency.lock().guard = {{"a", 9}};
  ASSERT_TRUE(refresh());
  EXPECT_EQ(state->trafficTitleGeneration.load(), generation);

  set_status(VpnState::Disconnected);
  ASSERT_TRUE(refresh());
  EXPECT_FALSE(state->trafficTitleRunning.load());
  // Stopping moves the generation on, so an equal value above means that the loop was not stopped
  // and started again.
  EXPECT_GT(state->trafficTitleGeneration.load(), generation);
  ASSERT_TRUE(shell::testing::eventually([&] { return shown().title.empty(); }));
}

TEST_F(TrayRefresh, TheLoopUpdatesEveryIntervalInVirtualTime) {
  auto clock = std::make_shared<rt::VirtualClock>();
  // Must be in place before the refresh starts the loop, or the loop would sleep on the real
  // clock.
  rt::ScopedClock scoped(clock);
  set_status(VpnState::Connected);
  ASSERT_TRUE(refresh());
  // Time may move once the loop is asleep; an advance before that would not count towards its
  // wait.
  ASSERT_TRUE(clock->wait_for_waiters(1));
  {
    auto traffic = state->trafficRecord.lock();
    traffic.guard->downloadTotalBytes = 1536;
  }
  clock->advance(kTrafficTitleIntervalMs);
  ASSERT_TRUE(shell::testing::eventually([&] { return shown().title == "1.50KB"; }));
  state->quitting.store(true);
  {
    auto traffic = state->trafficRecord.lock();
    traffic.guard->downloadTotalBytes = 15360;
  }
  // The loop still turns while quitting, so the test lets one more interval pass, waits until it
  // sleeps again, and runs an empty function on the main thread to get behind any update posted
  // there.
  ASSERT_TRUE(clock->wait_for_waiters(1));
  clock->advance(kTrafficTitleIntervalMs);
  ASSERT_TRUE(clock->wait_for_waiters(1));
  on_main([] {});
  EXPECT_EQ(shown().title, "1.50KB");  // quitting: updates do nothing
  // `scoped` ends with the test body, before `TearDown`, so the loop has to stop here while its
  // clock is still installed.
  stop_traffic_title_task(*state);
}

// ---- the channel ----

TEST_F(TrayRefresh, SyncTrayChannelKeepsOnlyPositiveIntegers) {
  struct Case {
    const char* name;
    json payload;
    std::map<std::string, std::uint64_t> kept;
  };
  // Values other than whole numbers above zero are dropped, strings of digits included. Keys are
  // trimmed and blank ones dropped. JSON objects keep their keys sorted, so of ` x`, `x` and `x `
  // the last one comes last and its 3 stays.
  const Case cases[] = {
      {"mixed values", json::parse(R"({"latencies": {"a": 120, "b": null, "c": 0, "d": 35.5, "e": "80"}})"), {{"a", 120}}},
      {"null payload", nullptr, {}},
      {"array payload", json::array({1}), {}},
      {"latencies not an object", json{{"latencies", json::array({1})}}, {}},
      {"blank and padded keys", json::parse(R"({"latencies": {"   ": 5, " b ": 6, "-1": -1}})"), {{"b", 6}}},
      {"equal after trimming: the later key wins", json::parse(R"({"latencies": {" x": 1, "x": 2, "x ": 3}})"), {{"x", 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *state->trayNodeLatency.lock().guard = {{"old", 1}};
    // The map held `old` before the call, so the comparison also shows that a sync replaces the
    // whole map. A malformed payload empties it and is still answered with ok.
    auto r = commands::ipc_invoke(app(), shell::Window{}, *state, commands::IpcInvokeRequest{"nodeLatency:syncTray", c.payload});
    ASSERT_TRUE(r.ok) << r.to_json_text();
    EXPECT_EQ(r.data, (json{{"ok", true}}));
    EXPECT_EQ(*state->trayNodeLatency.lock().guard, c.kept);
  }
}

}  // namespace
}  // namespace taloma::tray
