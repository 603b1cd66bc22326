// The StatusNotifierItem backend against a stand-in watcher and host on a private session bus.
// The test thread serves D-Bus: it turns GLib's default context while the host works.

#include "tray/status_item/sni/sni_backend.hpp"

#include <gio/gio.h>
#include <glib.h>

#include <png.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/sni_host.hpp"

namespace taloma::tray::sni {
namespace {

using nlohmann::json;

shell::MenuItem entry(shell::MenuItemKind kind, std::string id, std::string text, bool enabled = true,
                      bool checked = false) {
  shell::MenuItem item;
  item.kind = kind;
  item.id = std::move(id);
  item.text = std::move(text);
  item.enabled = enabled;
  item.checked = checked;
  return item;
}

// One entry of each kind, with an underscore in the first label to show the doubling and a
// disabled line at the end. Shared, so a test can edit the model that the backend already holds.
std::shared_ptr<shell::Menu> small_menu() {
  using K = shell::MenuItemKind;
  auto menu = std::make_shared<shell::Menu>();
  menu->items.push_back(entry(K::Plain, "tray:toggle-vpn", "Enable_now"));
  auto modes = entry(K::Submenu, "menu-item-1", "Smart");
  modes.submenu.push_back(entry(K::Check, "tray:mode:mode.smart", "Smart", true, true));
  modes.submenu.push_back(entry(K::Check, "tray:mode:mode.global", "Global", true, false));
  menu->items.push_back(modes);
  menu->items.push_back(entry(K::Separator, "menu-item-2", ""));
  menu->items.push_back(entry(K::Plain, "menu-item-3", "No available nodes", false));
  return menu;
}

std::optional<TrayItemIcon> load_png_rgba(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  // Must be set after the header is read and before the size is computed: `PNG_IMAGE_SIZE` depends
  // on it, and it makes libpng convert to four bytes per pixel whatever the file holds.
  image.format = PNG_FORMAT_RGBA;
  TrayItemIcon icon;
  icon.width = image.width;
  icon.height = image.height;
  icon.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, icon.rgba.data(), 0, nullptr)) return std::nullopt;
  return icon;
}

// One red, fully opaque pixel and one half-transparent blue one.
TrayItemIcon two_pixels() { return {{255, 0, 0, 255, 0, 0, 255, 128}, 2, 1}; }

// Starts a private bus and a host for each test, with the backend under test in this process. The
// host asks the backend over D-Bus, and the backend answers from GLib's default context, so the
// test thread must keep turning that context whenever it waits for the host. Going through `ask`
// does this.
class SniBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!host_.start(why)) {
      // On CI a missing tool is a failure, so that these tests cannot drop out unnoticed;
      // elsewhere the test is skipped.
      if (testing::running_in_ci()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", host_.address().c_str(), 1);
    backend_ = make_sni_backend();
    // The sink captures `this`, which is why `TearDown` drops the backend while the two vectors
    // are still alive.
    backend_->set_sink({"Taloma", [this](const TrayItemEvent& e) { events_.push_back(e); },
                        [this](const std::string& id) { chosen_.push_back(id); }});
  }
  void TearDown() override {
    // Null when `SetUp` skipped or failed before making the backend; then there is no connection
    // to wait for.
    const bool had_bus = backend_ != nullptr;
    backend_.reset();
    host_.stop();
    // GLib shares one session bus per process while anything holds it, and calls still in flight
    // hold the closed one until their ends are dispatched: the next test's show would get it.
    if (had_bus) {
      EXPECT_TRUE(stale_bus_released()) << "something still holds the session bus after the backend went";
    }
  }
  // The bus the environment names is gone, so a session bus GLib still hands out is the stale one.
  static bool stale_bus_released() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      GError* error = nullptr;
      // While the old connection is alive GLib returns it with one more reference. Once it is gone
      // GLib has to connect anew, which fails because the bus has stopped, so null is the wanted
      // answer here.
      GDBusConnection* held = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (!held) {
        g_clear_error(&error);
        return true;
      }
      // This loop's own reference must go as well, or it would keep alive the connection it waits
      // to lose.
      g_object_unref(held);
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Turning the context is what dispatches the pending ends; the sleep keeps the loop from
      // spinning when there is nothing to do.
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
  }

  json ask(json command) {
    // The second argument runs while the request waits. Without it the host would wait for the
    // backend's reply and this thread for the host, and neither would go on.
    auto answer = host_.request(command, [] { g_main_context_iteration(nullptr, FALSE); });
    EXPECT_FALSE(answer.contains("error")) << command.dump() << ": " << answer.dump();
    return answer;
  }
  // Lets the bus deliver what is queued both ways.
  void settle() { ask({{"cmd", "settle"}, {"seconds", 0.3}}); }

  TrayItemAttributes attributes() {
    TrayItemAttributes a;
    a.icon = two_pixels();
    a.tooltip = "Taloma · Smart · Proxy Off";
    a.menu = small_menu();
    a.menu_on_left_click = false;
    a.icon_as_template = true;
    return a;
  }

  // Starts the watcher first, so that the item finds one at once, and returns the bus name under
  // which it registered, or an empty string when the answer has none.
  std::string show_registered(const std::string& id) {
    ask({{"cmd", "start_watcher"}});
    EXPECT_TRUE(backend_->show(id, attributes()));
    auto item = ask({{"cmd", "wait_item"}});
    return item.value("service", "");
  }

  // Looks at direct children, not deeper. The pointer leads into `node`, so the caller must keep
  // that value in a variable for as long as it uses the result.
  static const json* child_labelled(const json& node, const std::string& label) {
    for (const auto& c : node["children"]) {
      if (c["props"].value("label", "") == label) return &c;
    }
    return nullptr;
  }

  testing::SniHost host_;
  std::shared_ptr<SniStatusItemBackend> backend_;
  std::vector<TrayItemEvent> events_;
  std::vector<std::string> chosen_;
};

TEST(SniPixels, RgbaBecomesArgbInNetworkOrderAndUnderscoresAreDoubled) {
  // Alpha moves from the end of each pixel to the front: `255 0 0 255` becomes `255 255 0 0`. The
  // colours are not multiplied by alpha, so the half-transparent blue stays 255.
  EXPECT_EQ(argb32_network_order(two_pixels().rgba), (std::vector<std::uint8_t>{255, 255, 0, 0, 128, 0, 0, 255}));
  // In dbusmenu labels a single underscore marks an access key and a doubled one stands for
  // itself.
  EXPECT_EQ(dbusmenu_label("a_b__c"), "a__b____c");
  EXPECT_EQ(dbusmenu_label("Global"), "Global");
}

// Light and dark bars of panels: black and white, and the default bars of common hosts.
constexpr std::array<std::array<int, 3>, 4> kPanelColours = {{{0, 0, 0}, {0x2e, 0x34, 0x36}, {0xf6, 0xf5, 0xf4}, {255, 255, 255}}};

// How many pixels of `rgba` laid over `panel` differ clearly from the panel itself.
int visible_pixels(const std::vector<std::uint8_t>& rgba, const std::array<int, 3>& panel) {
  int visible = 0;
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    const double a = rgba[i + 3] / 255.0;
    int diff = 0;
    // Blending moves the panel's colour by (pixel - panel) * alpha, and the strongest channel
    // counts. Opaque black on the second panel differs by at most 0x36, which is 54 and below the
    // limit of 64, so it counts as unseen; on the third it differs by 246.
    for (int c = 0; c < 3; ++c) diff = std::max(diff, static_cast<int>(std::abs((rgba[i + c] - panel[c]) * a)));
    visible += diff >= 64;
  }
  return visible;
}

TEST(SniPixels, TemplateIconsShowOnDarkAndLightPanels) {
  // The application's own template icons: black shapes whose alpha is the picture.
  for (const char* file : {"mode.smart.on.png", "mode.direct.off.png"}) {
    SCOPED_TRACE(file);
    const std::string path = std::string(TALOMA_SOURCE_DIR) + "/resources/tray/" + file;
    auto icon = load_png_rgba(path);
    ASSERT_TRUE(icon) << path;
    int shape = 0;
    // Starts at the first alpha byte and steps from pixel to pixel, counting those at least half
    // opaque.
    for (std::size_t i = 3; i < icon->rgba.size(); i += 4) shape += icon->rgba[i] >= 128;
    ASSERT_GT(shape, 0);
    EXPECT_EQ(visible_pixels(icon->rgba, kPanelColours[0]), 0) << "as drawn for tinting it vanishes on black";
    const auto drawn = panel_template_pixels(*icon);
    ASSERT_EQ(drawn.size(), icon->rgba.size());
    for (const auto& panel : kPanelColours) {
      SCOPED_TRACE(::testing::PrintToString(panel));
      // On a dark bar the whole shape shows, on a light one at least its rim.
      EXPECT_GE(visible_pixels(drawn, panel), shape / 8);
    }
  }
  // Two by two pixels need 16 bytes and there are 4. The result keeps the length of the input and
  // is all zero, fully transparent; the parentheses make four zeros, not one element of value 4.
  EXPECT_EQ(panel_template_pixels(TrayItemIcon{{0, 0, 0, 255}, 2, 2}), std::vector<std::uint8_t>(4))
      << "sizes that disagree give nothing to draw";
}

TEST(SniNoBus, WithoutASessionBusCreationFails) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/taloma-no-bus", 1);
  // Making the backend works without a bus; the first `show` is what connects and fails.
  auto backend = make_sni_backend();
  TrayItemAttributes a;
  auto shown = backend->show("item", a);
  ASSERT_FALSE(shown);
  EXPECT_NE(shown.error().message.find("no session bus"), std::string::npos) << shown.error().message;
  EXPECT_FALSE(backend->bus_name("item"));

  a.icon = TrayItemIcon{{1, 2, 3}, 2, 2};  // fewer bytes than the size says: refused before the bus
  // The bus is still unreachable, so this message instead of the one about the bus shows that the
  // pixels are checked first.
  EXPECT_EQ(backend->show("item", a).error().message, "the icon's pixels do not match its size");
}

TEST_F(SniBackend, TheHostReadsTheItemAndItsMenu) {
  const std::string service = show_registered("taloma-main-tray");
  EXPECT_EQ(service, backend_->bus_name("taloma-main-tray"));
  // The name carries the process id, so items of different processes do not collide on one bus.
  EXPECT_EQ(service.rfind("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-", 0), 0u) << service;

  const json props = ask({{"cmd", "props"}, {"service", service}})["props"];
  EXPECT_EQ(props["Id"], "taloma-main-tray");
  EXPECT_EQ(props["Title"], "Taloma");
  EXPECT_EQ(props["Category"], "ApplicationStatus");
  EXPECT_EQ(props["Status"], "Active");
  EXPECT_EQ(props["ItemIsMenu"], false);
  EXPECT_EQ(props["Menu"], "/MenuBar");
  // The four parts are icon name, icon pixels, title and text; the tooltip goes into the title.
  EXPECT_EQ(props["ToolTip"], json::array({"", json::array(), "Taloma · Smart · Proxy Off", ""}));
  // A template is drawn in panel tones; a plain icon as it is (below).
  const auto drawn = argb32_network_order(panel_template_pixels(two_pixels()));
  EXPECT_EQ(props["IconPixmap"], json::array({json::array({2, 1, drawn})}));
  EXPECT_EQ(props["XAyatanaLabel"], "");
  EXPECT_TRUE(backend_->icon_as_template("taloma-main-tray"));

  const json root = ask({{"cmd", "layout"}, {"service", service}})["layout"];
  ASSERT_EQ(root["children"].size(), 4u) << root.dump();
  const auto& c = root["children"];
  EXPECT_EQ(c[0]["props"]["label"], "Enable__now");
  EXPECT_FALSE(c[0]["props"].contains("toggle-type"));
  EXPECT_EQ(c[1]["props"]["children-display"], "submenu");
  ASSERT_EQ(c[1]["children"].size(), 2u);
  EXPECT_EQ(c[1]["children"][0]["props"]["toggle-type"], "checkmark");
  EXPECT_EQ(c[1]["children"][0]["props"]["toggle-state"], 1);
  EXPECT_EQ(c[1]["children"][1]["props"]["toggle-state"], 0);
  EXPECT_EQ(c[2]["props"]["type"], "separator");
  // An absent `enabled` means true in dbusmenu, so the fallback is true and the test needs an
  // explicit false.
  EXPECT_EQ(c[3]["props"].value("enabled", true), false);
}

TEST_F(SniBackend, SettersAnnounceTheirChanges) {
  const std::string id = "taloma-main-tray";
  const std::string service = show_registered(id);
  // Forgets the signals from showing the item, so the waits below cannot be met by old ones.
  ask({{"cmd", "clear_signals"}});

  backend_->set_tooltip(id, "Taloma · Global · Proxy On");
  backend_->set_title(id, "1.5MB");
  // `value()` throws when the call failed, which fails the test here. As this icon is no template
  // its bytes are only reordered, `1 2 3 4` to `4 1 2 3`.
  backend_->set_icon(id, TrayItemIcon{{1, 2, 3, 4}, 1, 1}, false).value();
  EXPECT_FALSE(backend_->icon_as_template(id));
  for (const char* member : {"NewToolTip", "XAyatanaNewLabel", "NewIcon"}) ask({{"cmd", "wait_signal"}, {"member", member}});
  json props = ask({{"cmd", "props"}, {"service", service}})["props"];
  EXPECT_EQ(props["ToolTip"][2], "Taloma · Global · Proxy On");
  EXPECT_EQ(props["XAyatanaLabel"], "1.5MB");
  EXPECT_EQ(props["IconPixmap"], json::parse("[[1, 1, [4, 1, 2, 3]]]"));
  EXPECT_FALSE(backend_->set_icon(id, TrayItemIcon{{1}, 1, 1}, false));

  // A symbol pass edits the model in place: properties change, the layout does not.
  auto menu = small_menu();
  backend_->set_menu(id, menu);
  ask({{"cmd", "wait_signal"}, {"member", "LayoutUpdated"}});
  // dbusmenu sends property updates only for entries a host has read, as hosts do after LayoutUpdated.
  ask({{"cmd", "layout"}, {"service", service}});
  settle();
  ask({{"cmd", "clear_signals"}});
  // The backend holds this same menu object but cannot notice an edit in it; `menu_changed` has to
  // follow.
  menu->items[0].symbol = shell::MenuSymbol{"network-vpn-symbolic", "Enable"};
  menu->items[1].submenu[1].checked = true;
  backend_->menu_changed(id);
  ask({{"cmd", "wait_signal"}, {"member", "ItemsPropertiesUpdated"}});
  // Leaves time for an unwanted `LayoutUpdated` to arrive before its absence is checked.
  settle();
  for (const auto& s : ask({{"cmd", "signals"}})["signals"]) EXPECT_NE(s["member"], "LayoutUpdated") << s.dump();
  json root = ask({{"cmd", "layout"}, {"service", service}})["layout"];
  EXPECT_EQ(root["children"][0]["props"]["icon-name"], "network-vpn-symbolic");
  EXPECT_EQ(root["children"][0]["props"]["accessible-desc"], "Enable");
  EXPECT_EQ(root["children"][1]["children"][1]["props"]["toggle-state"], 1);

  // A different shape is a new layout.
  menu->items.pop_back();
  backend_->menu_changed(id);
  ask({{"cmd", "wait_signal"}, {"member", "LayoutUpdated"}});
  EXPECT_EQ(ask({{"cmd", "layout"}, {"service", service}})["layout"]["children"].size(), 3u);
}

TEST_F(SniBackend, ClicksBecomeEventsAndMenuChoicesReachTheSink) {
  const std::string service = show_registered("taloma-main-tray");
  // `Activate` stands for the left button, `ContextMenu` for the right and `SecondaryActivate` for
  // the middle one. The protocol reports a finished click, so each becomes a Down and an Up.
  // `Scroll` adds nothing, which the count of six checks.
  ask({{"cmd", "method"}, {"service", service}, {"method", "Activate"}, {"x", 30}, {"y", 4}});
  ask({{"cmd", "method"}, {"service", service}, {"method", "ContextMenu"}, {"x", 31}, {"y", 5}});
  ask({{"cmd", "method"}, {"service", service}, {"method", "SecondaryActivate"}, {"x", 32}, {"y", 6}});
  ask({{"cmd", "method"}, {"service", service}, {"method", "Scroll"}});
  settle();
  struct Expected {
    MouseButton button;
    MouseButtonState state;
    double x;
  };
  const Expected expected[] = {
      {MouseButton::Left, MouseButtonState::Down, 30},   {MouseButton::Left, MouseButtonState::Up, 30},
      {MouseButton::Right, MouseButtonState::Down, 31},  {MouseButton::Right, MouseButtonState::Up, 31},
      {MouseButton::Middle, MouseButtonState::Down, 32}, {MouseButton::Middle, MouseButtonState::Up, 32},
  };
  ASSERT_EQ(events_.size(), std::size(expected));
  for (std::size_t i = 0; i < events_.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events_[i].kind, TrayEventKind::Click);
    EXPECT_EQ(events_[i].id, "taloma-main-tray");
    EXPECT_EQ(events_[i].button, expected[i].button);
    EXPECT_EQ(events_[i].button_state, expected[i].state);
    // The calls above keep y at x - 26, as in 30 and 4, so one field is enough for both.
    EXPECT_EQ(events_[i].position, (PhysicalPoint{expected[i].x, expected[i].x - 26}));
    EXPECT_EQ(events_[i].rect, PixelRect{});
  }

  const json root = ask({{"cmd", "layout"}, {"service", service}})["layout"];
  const json* modes = child_labelled(root, "Smart");
  ASSERT_NE(modes, nullptr);
  const json* global = child_labelled(*modes, "Global");
  ASSERT_NE(global, nullptr);
  // The host knows the entry by the number from the layout it read; the sink must get the menu's
  // own string id back.
  ask({{"cmd", "event"}, {"service", service}, {"id", (*global)["id"]}});
  settle();
  EXPECT_EQ(chosen_, std::vector<std::string>{"tray:mode:mode.global"});
}

TEST_F(SniBackend, HiddenTheNameGoesAndShownAgainTheItemKeepsItsId) {
  const std::string id = "taloma-main-tray";
  const std::string service = show_registered(id);
  TrayItemAttributes other = attributes();
  // The refusal must leave the first item as it was, since the rest of the test goes on with it.
  EXPECT_FALSE(backend_->show("second", other)) << "one item per bus connection";

  backend_->hide(id);
  // Hiding gives up the well-known name while the connection that owned it stays open, so the item
  // can return on it.
  EXPECT_EQ(ask({{"cmd", "wait_vanished"}, {"name", service}})["owner_still_connected"], true);
  EXPECT_FALSE(backend_->bus_name(id));
  // Accepted without an item on the bus. The second `show` brings its own attributes, so this text
  // must not appear in the properties read below.
  backend_->set_tooltip(id, "not drawn while hidden");

  ASSERT_TRUE(backend_->show(id, attributes()));
  EXPECT_EQ(backend_->bus_name(id), service);
  EXPECT_TRUE(ask({{"cmd", "wait_name"}, {"prefix", service}}).contains("name"));
  settle();
  const json props = ask({{"cmd", "props"}, {"service", service}})["props"];
  EXPECT_EQ(props["Id"], id);
  EXPECT_EQ(props["ToolTip"][2], "Taloma · Smart · Proxy Off");
  EXPECT_EQ(ask({{"cmd", "wait_item"}})["registrations"], 2) << "registered again on the second show";
}

// Against Debian's own watcher, which takes its name a moment before it exports its object and
// keeps its list only for its own life: started before the item, after it, and restarted under
// it, the item ends up registered every time.
class SniOnDebianWatcher : public SniBackend {
 protected:
  // The gap between the watcher's name and its object is short; many rounds make it likelier that
  // a registration falls into it.
  static constexpr int kRounds = 20;
  const std::string id_ = "taloma-main-tray";

  // Looks for the watcher before anything is started. Leaving early skips the base `SetUp`, so the
  // backend stays null and `TearDown` has no bus to wait for.
  void SetUp() override {
    if (testing::SniHost::debian_watcher().empty()) {
      if (testing::running_in_ci()) FAIL() << "no status-notifier-watcher (install haskell-status-notifier-item-utils)";
      GTEST_SKIP() << "no status-notifier-watcher (install haskell-status-notifier-item-utils)";
    }
    SniBackend::SetUp();
  }
  void start_watcher() { ask({{"cmd", "start_debian_watcher"}, {"path", testing::SniHost::debian_watcher()}}); }
  void stop_watcher() { ask({{"cmd", "stop_debian_watcher"}}); }

  // The watcher lists the item and the backend knows it: what a panel needs to draw it.
  ::testing::AssertionResult registered() {
    const auto service = backend_->bus_name(id_);
    if (!service) return ::testing::AssertionFailure() << "the item is not shown";
    // Asked directly and not through `ask`, so that an error becomes the failure message of this
    // check.
    auto listed = host_.request({{"cmd", "watcher_items"}, {"service", *service}}, pump());
    if (listed.contains("error")) return ::testing::AssertionFailure() << listed.dump();
    // The backend may learn of its registration after the watcher has listed the item, so this
    // part is polled.
    if (!eventually([&] { return backend_->reachable(id_); })) {
      return ::testing::AssertionFailure() << "listed, but the backend does not know it";
    }
    return ::testing::AssertionSuccess();
  }
  static std::function<void()> pump() {
    return [] { g_main_context_iteration(nullptr, FALSE); };
  }
  // Turns the loop until `done`, for at most 20 s.
  static bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
    return true;
  }
};

TEST_F(SniOnDebianWatcher, StartedBeforeTheItem) {
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    start_watcher();
    // No `settle` before this on purpose: the item should meet the watcher while it is still
    // starting.
    ASSERT_TRUE(backend_->show(id_, attributes()));
    ASSERT_TRUE(registered());
    backend_->hide(id_);
    EXPECT_FALSE(backend_->reachable(id_));
    stop_watcher();
  }
}

TEST_F(SniOnDebianWatcher, StartedAfterTheItem) {
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(backend_->show(id_, attributes()));
    // Gives a registration time to happen before its absence is checked. `show` itself succeeds
    // without a watcher.
    settle();
    EXPECT_FALSE(backend_->reachable(id_)) << "no watcher yet";
    start_watcher();
    ASSERT_TRUE(registered());
    stop_watcher();
    backend_->hide(id_);
  }
}

TEST_F(SniOnDebianWatcher, RestartedWhileTheItemIsShown) {
  ASSERT_TRUE(backend_->show(id_, attributes()));
  start_watcher();
  ASSERT_TRUE(registered());
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    stop_watcher();
    // Without this wait `registered` could see the backend still counting on the watcher that has
    // just ended, and pass before the new one was noticed.
    ASSERT_TRUE(eventually([&] { return !backend_->reachable(id_); })) << "the watcher's end went unnoticed";
    start_watcher();
    ASSERT_TRUE(registered());
  }
}

}  // namespace
}  // namespace taloma::tray::sni
