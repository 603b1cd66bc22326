/*
 * Drives tray menu choices and icon clicks through a harness application and checks what they
 * cause: pauses, toggles, selection changes, window visibility and exit. A choice is dispatched on
 * the main thread, but its work may finish on another, so the tests poll with eventually before
 * they look at such results. Redraws are read from the recording backend, announcements from the
 * fake links and selector pushes from the captured log. The fake VPN toggle blocks until a test
 * releases it, which holds the busy state open long enough to inspect. The last tests cover the
 * teardown at exit.
 */
#include "tray/tray_events.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "selection/selection.hpp"
#include "shell/harness.hpp"
#include "state/bridge_state.hpp"
#include "tray/app_menu.hpp"
#include "tray/menu.hpp"
#include "tray/snapshot.hpp"
#include "tray/status_item/recording_backend.hpp"
#include "tray/teardown.hpp"
#include "support/fake_app_links.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"

namespace taloma::tray {
namespace {

using nlohmann::json;

// The application with a recording tray, the menu-event handler, and fakes for the VPN toggle,
// the pause and the orderly exit. The engine counts as running with its control interface refusing
// connections, so every selector push shows in the log under its tag.
class TrayEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    TrayActions actions;
    // The count goes up before the wait, so a test that sees toggles() rise knows the operation is
    // in progress. The release flag is cleared on waking, so one release lets one toggle through,
    // and a release given early is kept for the next toggle.
    actions.run_vpn_toggle = [this](const shell::AppHandle&) -> core::Result<json> {
      std::unique_lock lock(mutex_);
      ++toggles_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return toggle_released_; });
      toggle_released_ = false;
      if (toggle_fails_) return core::app_error("VPN_OPERATION_IN_PROGRESS", "A VPN runtime operation is already in progress");
      return json{{"state", "connected"}};
    };
    actions.pause_vpn = [this](const shell::AppHandle&, std::uint64_t minutes) {
      std::lock_guard lock(mutex_);
      pauses_.push_back(minutes);
    };
    actions.begin_graceful_exit = [this](const shell::AppHandle&) { ++exits_; };
    // A value inherited from the surrounding environment is removed, so the outcome depends only
    // on the controller address set next.
    env_.set("SINGBOX_CLASH_API_URL", std::nullopt);
    env_.set("SINGBOX_CLASH_API_EXTERNAL_CONTROLLER", "127.0.0.1:" + std::to_string(test::unused_port()));

    shell::Builder builder;
    // The fixture keeps its own pointers to the state and the registry, so tests inspect the same
    // objects the application manages.
    builder.manage(state).manage(registry).manage(std::make_shared<TrayActions>(std::move(actions)));
    builder.on_menu_event(handle_menu_event);
    ASSERT_TRUE(h.start(std::move(builder)));
  }
  void TearDown() override {
    // A test that stops at a failed assertion may leave a toggle waiting in the fake. Without this
    // release its task would stay blocked while the harness shuts down.
    release_toggle();
  }

  void choose(const std::string& id) {
    // The handler itself has run by the time this returns, so direct effects can be checked at
    // once. Work it passed on to a task may still be under way.
    ASSERT_TRUE(h.handle().run_on_main([&] { h.handle().dispatch_menu_event(id); }));
  }
  // The tray item as the start-up makes it, with no snapshot applied yet: the next refresh redraws.
  void create_tray() {
    ASSERT_TRUE(h.handle().run_on_main([&] {
      TrayItemBuilder b{kTrayId, {}};
      b.attributes.menu_on_left_click = false;
      ASSERT_TRUE(registry->create(h.handle(), std::move(b)));
    }));
    // Calls made by the creation are dropped, so redrawn() reports only a menu set afterwards.
    recording->clear_calls();
  }
  bool redrawn() {
    const auto calls = recording->calls();
    return std::count(calls.begin(), calls.end(), "set_menu") > 0;
  }
  void release_toggle() {
    std::lock_guard lock(mutex_);
    toggle_released_ = true;
    cv_.notify_all();
  }
  int toggles() {
    std::lock_guard lock(mutex_);
    return toggles_;
  }
  std::vector<std::uint64_t> pauses() {
    std::lock_guard lock(mutex_);
    auto out = pauses_;
    // Pauses may be recorded in a different order from the clicks, so the copy is sorted and
    // callers sort their expected values too.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The tags of the selector pushes so far, read from their warnings.
  std::vector<std::string> sync_reasons() const {
    static constexpr std::string_view kPrefixes[] = {"[sing-box] Failed to apply runtime selector switch after ",
                                                     "[sing-box] Skip selector switch after "};
    std::vector<std::string> out;
    for (const auto& record : logs.records()) {
      for (const auto prefix : kPrefixes) {
        if (!record.text.starts_with(prefix)) continue;
        // The tag ends at the first colon followed by a space. A warning that goes on with
        // "tray:node: " after the prefix yields "tray:node", because the colon inside the tag has
        // no space behind it.
        const auto rest = std::string_view(record.text).substr(prefix.size());
        out.emplace_back(rest.substr(0, rest.find(": ")));
      }
    }
    return out;
  }
  std::vector<json> change_events() { return links->payloads_of("selection:onChange"); }
  void store_selection(selection::ModeKey mode, std::optional<std::string> node = std::nullopt) {
    // Writes straight to the store, so seeding a test raises no change event and no selector push.
    ASSERT_TRUE(selection::save_user_selection(state->storeCache, {mode, std::move(node), std::nullopt}));
  }

  shell::testing::TempHome home;
  std::shared_ptr<state::BridgeState> make_state() {
    auto created = state::BridgeState::create(links);
    EXPECT_TRUE(created);
    (*created)->runtimeActive = true;
    return *created;
  }

  test::ScopedEnv env_;
  // Declaration order matters from here on: the initializer of state passes links on, and that of
  // registry passes recording, so each must come after the member it uses.
  std::shared_ptr<test::FakeAppLinks> links = std::make_shared<test::FakeAppLinks>();
  std::shared_ptr<state::BridgeState> state = make_state();
  std::shared_ptr<RecordingStatusItemBackend> recording = std::make_shared<RecordingStatusItemBackend>();
  std::shared_ptr<TrayRegistry> registry = std::make_shared<TrayRegistry>(recording);
  log::CaptureSink logs;
  shell::testing::Harness h;
  std::atomic<int> exits_{0};

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int toggles_ = 0;
  bool toggle_released_ = false;

 public:
  bool toggle_fails_ = false;

 private:
  std::vector<std::uint64_t> pauses_;
};

TEST_F(TrayEvents, PauseIdsStartAPauseOnlyWithANumberOfMinutes) {
  struct Case {
    const char* id;
    std::optional<std::uint64_t> minutes;
  };
  // One leading plus is accepted, but a second sign, a minus or a trailing space is not. The
  // largest 64-bit value passes, and the number one above it is refused rather than wrapped to 0.
  const Case cases[] = {
      {"tray:pause:5", 5},
      {"tray:pause:+5", 5},
      {"tray:pause:7", 7},  // the pause itself refuses it
      {"tray:pause:18446744073709551615", 18446744073709551615u},
      {"tray:pause:", std::nullopt},
      {"tray:pause:x", std::nullopt},
      {"tray:pause:-5", std::nullopt},
      {"tray:pause:++5", std::nullopt},
      {"tray:pause:5 ", std::nullopt},
      {"tray:pause:18446744073709551616", std::nullopt},
      {"tray:bogus", std::nullopt},
      {"pause:5", std::nullopt},
  };
  std::vector<std::uint64_t> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string_view id = c.id;
    if (id.starts_with("tray:pause:")) {
      // The prefix "tray:pause:" is 11 characters long, so the parser sees only what follows it,
      // which may be empty.
      EXPECT_EQ(parse_pause_minutes(id.substr(11)), c.minutes);
    }
    choose(c.id);
    if (c.minutes) expected.push_back(*c.minutes);
  }
  std::sort(expected.begin(), expected.end());
  // Waiting for at least the expected number, then comparing the whole list, lets a surplus pause
  // show up as a mismatch.
  ASSERT_TRUE(shell::testing::eventually([&] { return pauses().size() >= expected.size(); }));
  EXPECT_EQ(pauses(), expected);
  // Nothing else was started, and an id that is none of ours leaves no trace in the log.
  EXPECT_TRUE(change_events().empty());
  EXPECT_EQ(toggles(), 0);
  EXPECT_EQ(exits_, 0);
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(TrayEvents, ASecondToggleClickIsIgnoredUntilTheFirstHasFinished) {
  choose("tray:toggle-vpn");
  ASSERT_TRUE(shell::testing::eventually([&] { return toggles() == 1; }));
  // The first toggle is now parked inside the fake with the busy flag up, so the second click is
  // certain to arrive during the operation.
  EXPECT_TRUE(state->trayToggleBusy.load());
  choose("tray:toggle-vpn");
  // Set before the release because the fake reads it only after waking; the mutex taken in
  // release_toggle makes the write visible to the waiting thread.
  toggle_fails_ = true;
  release_toggle();
  ASSERT_TRUE(shell::testing::eventually([&] { return !state->trayToggleBusy.load(); }));
  // The second click was dropped, not queued: the count is still 1 after the first toggle has
  // ended. A failed toggle clears the busy flag as well, so the next click is accepted.
  EXPECT_EQ(toggles(), 1);
  EXPECT_EQ(logs.count_containing("[tray] Failed to toggle VPN from tray: AppError { code: \"VPN_OPERATION_IN_PROGRESS\""), 1u);

  toggle_fails_ = false;
  choose("tray:toggle-vpn");
  ASSERT_TRUE(shell::testing::eventually([&] { return toggles() == 2; }));
  release_toggle();
  ASSERT_TRUE(shell::testing::eventually([&] { return !state->trayToggleBusy.load(); }));
}

TEST_F(TrayEvents, TheBusyToggleIsDrawnDisabledWhileItRuns) {
  create_tray();
  choose("tray:toggle-vpn");
  ASSERT_TRUE(shell::testing::eventually([&] { return toggles() == 1; }));
  // The toggle is the first menu entry. It is fetched anew on each call because a redraw replaces
  // the menu, and a stored copy would keep the old enabled state.
  auto toggle_entry = [&] { return recording->shown(kTrayId).attributes.menu->items.at(0); };
  ASSERT_TRUE(recording->shown(kTrayId).attributes.menu);
  EXPECT_FALSE(toggle_entry().enabled);
  release_toggle();
  ASSERT_TRUE(shell::testing::eventually([&] { return !state->trayToggleBusy.load(); }));
  // Waited for separately from the flag, since the menu may be redrawn only after the flag has
  // dropped.
  ASSERT_TRUE(shell::testing::eventually([&] { return toggle_entry().enabled; }));
}

TEST_F(TrayEvents, AModeAlreadyStoredIsNotAnnouncedButTheTrayRefreshes) {
  store_selection(selection::ModeKey::Global);
  create_tray();
  choose("tray:mode:mode.global");
  // The redraw shows that the click was processed. Without this wait the two checks for emptiness
  // could pass merely because nothing had happened yet.
  ASSERT_TRUE(shell::testing::eventually([&] { return redrawn(); }));
  EXPECT_TRUE(change_events().empty());
  EXPECT_TRUE(sync_reasons().empty());
}

TEST_F(TrayEvents, ANewNodeIsStoredAnnouncedAndPushedUnderItsTag) {
  // Starting from n1 makes the choice of n2 a real change; choosing the stored value again would
  // be neither announced nor pushed.
  store_selection(selection::ModeKey::Split, "n1");
  create_tray();
  choose("tray:node:n2");
  ASSERT_TRUE(shell::testing::eventually([&] { return redrawn(); }));
  ASSERT_TRUE(shell::testing::eventually([&] { return !change_events().empty(); }));
  EXPECT_EQ(change_events().at(0)["selection"]["nodeId"], "n2");
  EXPECT_EQ(sync_reasons(), std::vector<std::string>{"tray:node"});
  EXPECT_EQ(selection::load_user_selection(state->storeCache)->nodeId, "n2");

  // The mode goes through the same task, with its own tag.
  choose("tray:mode:mode.direct");
  // The log is never cleared between the two choices, so the mode's push is the second entry in
  // the list.
  ASSERT_TRUE(shell::testing::eventually([&] { return sync_reasons().size() == 2; }));
  EXPECT_EQ(sync_reasons().back(), "tray:mode");
}

TEST_F(TrayEvents, OnlyALeftMouseUpShowsTheMainWindow) {
  const auto click = [](MouseButton b, MouseButtonState s) {
    // The kind keeps its default, which on_tray_icon_event takes for a click; only the Enter event
    // below sets another.
    TrayItemEvent e;
    e.button = b;
    e.button_state = s;
    return e;
  };
  TrayItemEvent enter;
  enter.kind = TrayEventKind::Enter;
  for (const auto& ignored : {click(MouseButton::Left, MouseButtonState::Down), click(MouseButton::Right, MouseButtonState::Down),
                              click(MouseButton::Right, MouseButtonState::Up), click(MouseButton::Middle, MouseButtonState::Up),
                              enter}) {
    ASSERT_TRUE(h.handle().run_on_main([&] { on_tray_icon_event(h.handle(), ignored); }));
  }
  // The main window exists from the start but is hidden. Each ignored event was handled on the
  // main thread before this check, so no wait is needed.
  EXPECT_FALSE(h.backend->window_state("main")->visible);
  ASSERT_TRUE(h.handle().run_on_main(
      [&] { on_tray_icon_event(h.handle(), click(MouseButton::Left, MouseButtonState::Up)); }));
  EXPECT_TRUE(shell::testing::eventually([&] { return h.backend->window_state("main")->visible; }));

  // A closed window is built again; the application stays in the status bar meanwhile.
  h.on_run([](const shell::AppHandle&, shell::RunEvent& e) {
    // Losing its last window makes the application ask to exit without a code. Refusing just that
    // request keeps the loop alive for the rebuild, while an exit with an explicit code still goes
    // through.
    if (e.kind == shell::RunEvent::Kind::ExitRequested && !e.exit_code) e.prevent_exit();
  });
  auto destroyed = h.handle().get_window("main")->destroy();
  ASSERT_TRUE(destroyed) << destroyed.error().message;
  // The next click must not come before the window is really gone, or it would find the old one
  // and the rebuild would not be tested.
  ASSERT_TRUE(shell::testing::eventually([&] { return !h.backend->window_state("main"); }));
  ASSERT_TRUE(h.handle().run_on_main(
      [&] { on_tray_icon_event(h.handle(), click(MouseButton::Left, MouseButtonState::Up)); }));
  EXPECT_TRUE(shell::testing::eventually([&] { return h.backend->window_state("main").has_value(); }));
}

TEST_F(TrayEvents, WindowAndQuitEntries) {
  choose("tray:open-window");
  EXPECT_TRUE(shell::testing::eventually([&] { return h.backend->window_state("main")->visible; }));
  choose("tray:quit");
  // Checked without waiting because the exit action is called during the dispatch itself. The fake
  // only counts, so the harness keeps running.
  EXPECT_EQ(exits_, 1);
}

TEST(AppMenu, OneEditSubmenuWithTheToolkitsCopyAndPaste) {
  // An empty handle is enough, so the menu can be built without a running application.
  auto menu = build_app_menu(shell::AppHandle{});
  ASSERT_TRUE(menu);
  ASSERT_EQ(menu->items.size(), 1u);
  const auto& edit = menu->items[0];
  EXPECT_EQ(edit.kind, shell::MenuItemKind::Submenu);
  EXPECT_EQ(edit.text, "Edit");
  ASSERT_EQ(edit.submenu.size(), 2u);
  EXPECT_EQ(edit.submenu[0].kind, shell::MenuItemKind::Copy);
  EXPECT_EQ(edit.submenu[1].kind, shell::MenuItemKind::Paste);
  EXPECT_TRUE(edit.submenu[0].id.empty()) << "predefined entries raise no menu events";
}

// ---- exit teardown ----

class TrayTeardown : public TrayEvents {};

TEST_F(TrayTeardown, TheItemLeavesBeforeTheExitWithZeroAndAPanickedTitleTaskIsLogged) {
  create_tray();
  {
    // Fills the slot so that its later reset to null can be seen. The enclosing block drops the
    // lock before the teardown needs it.
    auto menu = state->trayMenu.lock();
    *menu.guard = std::make_shared<state::TrayMenu>();
  }
  std::atomic<bool> hidden_at_exit{false};
  h.on_run([&](const shell::AppHandle&, shell::RunEvent& e) {
    if (e.kind == shell::RunEvent::Kind::ExitRequested && e.exit_code == 0) {
      // Sampled at the moment the exit with 0 is requested, because a check after the loop has
      // ended could not tell which came first. The item must be both hidden and gone from the
      // registry.
      hidden_at_exit = !recording->shown(kTrayId).visible && !tray_by_id(h.handle(), kTrayId);
    }
  });
  // The exception stays with the task until shutdown_tray waits for it. It must end up as one log
  // line and must not stop the exit.
  auto title_task = rt::spawn([] { throw std::runtime_error("title fetch broke"); }, "traffic_title_loop");
  std::thread teardown([&] { shutdown_tray(h.handle(), title_task); });
  teardown.join();
  h.join();
  EXPECT_EQ(h.exit_code, 0);
  EXPECT_TRUE(hidden_at_exit);
  EXPECT_TRUE(state->exit_allowed.load());
  EXPECT_EQ(*state->trayMenu.lock().guard, nullptr);
  EXPECT_EQ(logs.count_containing("[tray] " + std::string(log::kPlatformName) + " traffic title task failed during shutdown: "), 1u);
}

TEST_F(TrayTeardown, ARefusedPostStillAllowsTheExit) {
  h.handle().exit(0);
  // Once the loop has ended, the main-thread cleanup can no longer be posted. shutdown_tray must
  // log that and still set exit_allowed, or a failed cleanup could block the exit.
  h.join();
  shutdown_tray(h.handle(), rt::spawn([] {}, "traffic_title_loop"));
  EXPECT_TRUE(state->exit_allowed.load());
  EXPECT_EQ(logs.count_containing("[tray] Failed to schedule main-thread tray cleanup: "), 1u);
  // This title task ends normally, so the refused post is the only failure reported.
  EXPECT_EQ(logs.count_containing("traffic title task failed"), 0u);
}

}  // namespace
}  // namespace taloma::tray
