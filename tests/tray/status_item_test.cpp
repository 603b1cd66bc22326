/*
 * Checks the tray item layer at two levels: the geometry, click and event-queue helpers are called
 * directly with fixed numbers, while whole items live in a running shell harness over a recording
 * backend. An item can only be created on the harness's main thread, and the tests change it there
 * too, through run_on_main. What the backend was asked to show is then compared with what the item
 * itself keeps.
 */
#include "tray/status_item/status_item.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "shell/harness.hpp"
#include "tray/status_item/recording_backend.hpp"

namespace taloma::tray {
namespace {

TEST(TrayBuilderDefaults, IdsCountFromOneAfterThePid) {
  const auto first = tray_builder_defaults();
  const auto second = tray_builder_defaults();
  const std::string pid = std::to_string(::getpid());
  // The counter is process-wide and nothing else in this binary takes a default id.
  EXPECT_EQ(first.id, pid + "-1");
  EXPECT_EQ(second.id, pid + "-2");
  EXPECT_FALSE(first.attributes.icon);
  EXPECT_FALSE(first.attributes.menu);
  EXPECT_FALSE(first.attributes.icon_as_template);
  // Both click flags start out true, so a caller that wants a left click to do something else has
  // to clear menu_on_left_click itself.
  EXPECT_TRUE(first.attributes.menu_on_left_click);
  EXPECT_TRUE(first.attributes.menu_on_right_click);
}

TEST(TrayGeometry, PointSizesClickRuleAndEventGeometry) {
  EXPECT_EQ(tray_icon_point_size({{}, 36, 36}), (PointSize{18, 18}));
  // The aspect ratio survives the conversion: 72 by 36 pixels becomes 36 by 18 points. The pixel
  // data is empty here because only the two dimensions count.
  EXPECT_EQ(tray_icon_point_size({{}, 72, 36}), (PointSize{36, 18}));

  struct Click {
    MouseButton button;
    bool left, right;
    std::size_t items;
    ClickOutcome outcome;
  };
  // A menu opens only if the flag for the pressed button is set and the menu has entries; the row
  // with 0 items falls back to Highlight. The middle button has no flag, so it highlights even
  // with both set.
  const Click clicks[] = {
      {MouseButton::Left, false, true, 8, ClickOutcome::Highlight},  // the application's settings
      {MouseButton::Right, false, true, 8, ClickOutcome::ShowMenu},
      {MouseButton::Right, false, true, 0, ClickOutcome::Highlight},
      {MouseButton::Left, true, true, 8, ClickOutcome::ShowMenu},
      {MouseButton::Right, true, false, 8, ClickOutcome::Highlight},
      {MouseButton::Middle, true, true, 8, ClickOutcome::Highlight},
  };
  for (const auto& c : clicks) EXPECT_EQ(tray_on_click(c.button, c.left, c.right, c.items), c.outcome);

  // The y axis is flipped against the screen height of 900 and then scaled by 2: the rect's top is
  // (900 - 876 - 24) * 2 = 0 and the pointer's y is (900 - 890) * 2 = 20. Widths and x values are
  // only scaled, as in 1200 * 2 = 2400.
  const auto g = tray_event_geometry({1200, 876, 30, 24}, 2, 900, {1210, 890});
  EXPECT_EQ(g.rect, (PixelRect{{2400, 0}, {60, 48}}));
  EXPECT_EQ(g.position, (PhysicalPoint{2420, 20}));
  // Sizes saturate instead of wrapping: -3 becomes 0 and 1e12 becomes the largest 32-bit unsigned
  // value.
  EXPECT_EQ(tray_event_geometry({0, 0, -3, 1e12}, 1, 0, {}).rect.size, (PixelSize{0, 4294967295u}));
}

TEST(TrayEventHub, TheFirstDeliveryFixesAnEmptySlot) {
  TrayEventHub hub;
  hub.deliver({TrayEventKind::Enter, "a", {}, {}, {}, {}});
  // An event delivered with no handler settles the hub on queueing for good, so this handler is
  // refused and the next event joins the queue behind the first.
  EXPECT_FALSE(hub.set_handler([](const TrayItemEvent&) {}));
  hub.deliver({TrayEventKind::Leave, "a", {}, {}, {}, {}});
  EXPECT_EQ(hub.queued(), 2u);
  EXPECT_EQ(hub.try_receive()->kind, TrayEventKind::Enter);

  TrayEventHub installed;
  int seen = 0;
  EXPECT_TRUE(installed.set_handler([&](const TrayItemEvent&) { ++seen; }));
  EXPECT_FALSE(installed.set_handler([](const TrayItemEvent&) {}));
  installed.deliver({});
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(installed.queued(), 0u);
}

class TrayItemTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(h.start(shell::Builder{})); }

  std::shared_ptr<TrayItem> create(TrayItemBuilder builder) {
    // There are two results to unwrap: the outer one tells whether the call ran on the main
    // thread, the inner one whether the item was created.
    auto created = h.handle().run_on_main([&] { return TrayItem::create(h.handle(), backend, std::move(builder)); });
    EXPECT_TRUE(created && *created);
    return **created;
  }
  template <class F>
  void on_main(F fn) {
    ASSERT_TRUE(h.handle().run_on_main(fn));
  }

  shell::testing::TempHome home;
  shell::testing::Harness h;
  std::shared_ptr<RecordingStatusItemBackend> backend = std::make_shared<RecordingStatusItemBackend>();
};

TEST_F(TrayItemTest, CreationOffTheMainThreadIsRefused) {
  auto created = TrayItem::create(h.handle(), backend, tray_builder_defaults());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message, "not on the main thread");
  // The thread check comes before any backend call, so a refused creation leaves nothing to undo.
  EXPECT_TRUE(backend->calls().empty());
}

TEST_F(TrayItemTest, SettersStoreWhileHiddenAndShowAgainWithTheSameId) {
  TrayItemBuilder builder{"t-1", {}};
  builder.attributes.tooltip = "tip";
  auto item = create(builder);
  EXPECT_TRUE(backend->shown("t-1").visible);
  on_main([&] {
    ASSERT_TRUE(item->set_visible(false));
    ASSERT_TRUE(item->set_icon(TrayItemIcon{{0, 0, 0, 255}, 1, 1}));
    item->set_tooltip("later");
    item->set_title("12B");
  });
  EXPECT_FALSE(backend->shown("t-1").visible);
  // The four changes made while hidden add no backend call after "hide"; they wait in the item's
  // attributes until the next show carries them over.
  EXPECT_EQ(backend->calls(), (std::vector<std::string>{"show", "hide"}));
  on_main([&] { ASSERT_TRUE(item->set_visible(true)); });
  const auto shown = backend->shown("t-1");
  EXPECT_TRUE(shown.visible);
  EXPECT_EQ(shown.attributes.tooltip, "later");
  EXPECT_EQ(shown.title, "12B");
  ASSERT_TRUE(shown.attributes.icon);
  EXPECT_EQ(shown.attributes.icon->width, 1u);
  EXPECT_EQ(item->id(), "t-1");
}

TEST_F(TrayItemTest, TitleNoneKeepsTheShownOneAndEmptyClearsIt) {
  auto item = create({"t-2", {}});
  on_main([&] { item->set_title("1.00KB"); });
  on_main([&] { item->set_title(std::nullopt); });
  EXPECT_EQ(backend->shown("t-2").title, "1.00KB");
  on_main([&] { item->set_title(""); });
  EXPECT_EQ(backend->shown("t-2").title, "");
}

TEST_F(TrayItemTest, AFailedIconKeepsThePreviousOne) {
  auto item = create({"t-3", {}});
  on_main([&] { ASSERT_TRUE(item->set_icon_with_as_template(TrayItemIcon{{1, 2, 3, 4}, 1, 1}, true)); });
  // The item may replace its stored icon only once the backend has accepted the new one. Otherwise
  // a later show would bring back an image that was already rejected.
  backend->fail("set_icon", "Limits are exceeded.");
  on_main([&] {
    auto st = item->set_icon(TrayItemIcon{{}, 0, 0});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "Limits are exceeded.");
  });
  EXPECT_EQ(item->attributes().icon->rgba, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_TRUE(item->attributes().icon_as_template);
}

}  // namespace
}  // namespace taloma::tray
