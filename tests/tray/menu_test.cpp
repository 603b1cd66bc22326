/*
 * Checks the labels, entries, icons and symbols that make up the tray menu. The first tests call
 * the text functions directly with hand-made snapshots and a fixed time. The fixture tests build a
 * whole menu from a `TraySnapshot`, with a temporary resource folder in the environment, so that
 * icon files can be removed or spoiled. The symbol test takes a finished menu and runs the symbol
 * pass over it repeatedly with different catalogues. Entries are found by position, so a change in
 * the menu's order must be followed here.
 */
#include "tray/menu.hpp"

#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/environment.hpp"
#include "tray/symbols.hpp"
#include "tray/traffic_title.hpp"

namespace taloma::tray {
namespace {

using state::VpnState;

TrayNode node(std::string id, std::string name, std::optional<std::string> country = std::nullopt) {
  return TrayNode{std::move(id), std::move(name), std::move(country)};
}

// The first node becomes the selected one; a test that needs another overwrites `selected_node`
// afterwards. A connection still being made counts as on, so Connecting sets `vpn_on` too.
TraySnapshot snapshot_with(int mode, VpnState vpn, std::vector<TrayNode> nodes = {}) {
  TraySnapshot s;
  s.locale = "en-US";
  s.mode = mode;
  s.state = vpn;
  s.vpn_on = vpn == VpnState::Connecting || vpn == VpnState::Connected;
  s.nodes = std::move(nodes);
  if (!s.nodes.empty()) s.selected_node = s.nodes.front();
  return s;
}

// A fixed zone, so "today" and the printed times do not follow the machine's.
class FixedZone {
 public:
  explicit FixedZone(const char* tz) {
    // Copied before `setenv`, which may change or free the string that `getenv` points to.
    const char* old = std::getenv("TZ");
    if (old) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~FixedZone() {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which is not the same as set to an empty string: the
  // destructor then has to unset it.
  std::optional<std::string> saved_;
};

TEST(TrafficTitle, Formats) {
  struct Case {
    std::uint64_t total;
    const char* text;
  };
  // Units step by 1024, and the number of decimals is chosen before rounding. So 102399 bytes are
  // 99.999 KB, still below 100, and print with one decimal as 100.0KB; 1048575 bytes are 1023.999
  // KB and print as 1024KB instead of moving to MB. 1152 bytes are exactly 1.125 KB, a tie that
  // goes to the even digit. PB is the largest unit, so 2^60 bytes stay 1024PB.
  const Case cases[] = {
      {0, "0B"},           {512, "512B"},          {1023, "1023B"},         {1024, "1.00KB"},
      {1152, "1.12KB"},    {1536, "1.50KB"},       {15360, "15.0KB"},       {153600, "150KB"},
      {102399, "100.0KB"}, {1048575, "1024KB"},    {1048576, "1.00MB"},     {12'900'000, "12.3MB"},
      {std::uint64_t{1} << 60, "1024PB"},          {~std::uint64_t{0}, "16384PB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_traffic_title(c.total), c.text) << c.total;
}

TEST(NodeLabels, LatencyWidthFlagsAndBlankNames) {
  const std::vector<TrayNode> nodes = {node("a", "Alpha"), node("b", "Beta"), node("c", "Gamma")};
  // The longest known number sets the width: 120 has three digits, so 45 gets one blank before the
  // unit and the unknown Gamma a question mark and two.
  const auto texts = node_latency_texts(nodes, {{"a", 45}, {"b", 120}});
  EXPECT_EQ(texts, (std::vector<std::optional<std::string>>{"45 ms", "120ms", "?  ms"}));
  // A latency for an id outside the list does not count. With no node measured the texts are
  // empty, not question marks.
  EXPECT_EQ(node_latency_texts(nodes, {{"x", 5}}), (std::vector<std::optional<std::string>>(3)));
  EXPECT_EQ(node_latency_texts(nodes, {{"c", 7}}), (std::vector<std::optional<std::string>>{"?ms", "?ms", "7ms"}));

  struct Case {
    TrayNode node;
    std::optional<std::string> latency;
    const char* label;
  };
  const Case cases[] = {
      {node("1", " Tokyo ", "JP"), "45 ms", "\U0001F1EF\U0001F1F5 \u00B745 ms\u00B7 Tokyo"},
      {node("1", "Tokyo", "JP"), std::nullopt, "\U0001F1EF\U0001F1F5 Tokyo"},
      {node("1", "Tokyo", "jp"), std::nullopt, "Tokyo"},
      {node("1", "Tokyo", " JP"), std::nullopt, "Tokyo"},
      {node("1", "Tokyo", "JPN"), "7ms", "7ms\u00B7 Tokyo"},
      {node("1", "   ", "DE"), std::nullopt, "\U0001F1E9\U0001F1EA Unnamed node"},
      {node("1", "", std::nullopt), std::nullopt, "Unnamed node"},
  };
  for (const auto& c : cases) EXPECT_EQ(tray_node_label(c.node, "en-US", c.latency), c.label);
  EXPECT_EQ(tray_node_label(node("1", ""), "ru-RU", std::nullopt), "Узел без имени");
}

TEST(PauseLabels, TodayShowsTheTimeAndAnotherDayTheDate) {
  FixedZone zone("UTC");
  const std::uint64_t now = 1'767'254'400'000;  // 2026-01-01 08:00:00 UTC
  // 65 minutes after 08:00 is 09:05 on the same day, so the time stands alone; a day more adds
  // month and day without leading zeros.
  EXPECT_EQ(pause_resume_label(now + 65 * 60'000, "en-US", now), "Resume\u219009:05");
  EXPECT_EQ(pause_resume_label(now + 24 * 3'600'000 + 65 * 60'000, "en-US", now), "Resume\u21901.2 09:05");
  EXPECT_EQ(pause_resume_label(now, "zh-CN", now), "恢复\u219008:00");
  EXPECT_FALSE(pause_resume_label(std::nullopt, "en-US", now));
  EXPECT_EQ(pause_submenu_title(std::nullopt, "ru-RU"), "Приостановить");
  EXPECT_EQ(pause_submenu_title(std::string("Resume\u219009:05"), "en-US"), "Resume\u219009:05");
}

TEST(PauseLabels, TheLocalZoneDecidesTheDay) {
  FixedZone zone("Asia/Tokyo");
  const std::uint64_t now = 1'767'254'400'000;  // 17:00 in Tokyo
  // Eight hours after 17:00 is 01:00 on January 2 in Tokyo. In UTC the same moment is 16:00 on
  // January 1, and a day taken from UTC would leave the date out.
  EXPECT_EQ(pause_resume_label(now + 8 * 3'600'000, "en-US", now), "Resume\u21901.2 01:00");
}

TEST(Tooltip, TemplatesAndTheOrderOfReplacements) {
  auto smart = snapshot_with(2, VpnState::Disconnected);
  EXPECT_EQ(build_tray_tooltip(smart), "Taloma · Smart · Proxy Off");
  // The name goes into the template before the VPN status does, so a name that holds the status
  // placeholder is replaced as well and the status appears twice.
  auto split = snapshot_with(1, VpnState::Connected, {node("n", " {vpnStatus} ")});
  EXPECT_EQ(build_tray_tooltip(split), "Taloma · Split · Proxy On · Proxy On");
  auto blank = snapshot_with(3, VpnState::Connecting, {node("n", "  ", "JP")});
  EXPECT_EQ(build_tray_tooltip(blank), "Taloma · Global · No selected node · Proxy On");
  blank.locale = "zh-CN";
  EXPECT_EQ(build_tray_tooltip(blank), "Taloma · 全局 · 未选择节点 · 已启动");
}

TEST(NodeSubmenuTitle, ByMode) {
  auto s = snapshot_with(0, VpnState::Disconnected, {node("n", "Node", "JP")});
  EXPECT_EQ(node_submenu_title(s), "No node needed");
  s.mode = 2;
  EXPECT_EQ(node_submenu_title(s), "Auto select");
  s.mode = 1;
  EXPECT_EQ(node_submenu_title(s), "\U0001F1EF\U0001F1F5 Node");
  s.selected_node.reset();
  EXPECT_EQ(node_submenu_title(s), "No selected node");
}

// ---- the whole menu, with icons from a temporary resource folder ----

class TrayMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` writes the real name over the X's, so this must be a writable array, not a pointer
    // to a literal.
    char pattern[] = "/tmp/taloma-tray-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    std::filesystem::create_directories(root / "tray");
    for (const char* mode : {"direct", "split", "smart", "global"}) {
      for (const char* on : {"on", "off"}) {
        // Copies, because tests delete and overwrite these files and the source tree must stay
        // whole.
        std::filesystem::copy_file(std::filesystem::path(TALOMA_SOURCE_DIR) / "resources/tray" /
                                       (std::string("mode.") + mode + "." + on + ".png"),
                                   root / "tray" / (std::string("mode.") + mode + "." + on + ".png"));
      }
    }
    auto env = std::make_shared<core::Environment>(core::production_environment());
    env->resource_dir = root.string();
    core::set_environment(env);
  }
  void TearDown() override {
    core::set_environment(nullptr);
    std::filesystem::remove_all(root);
  }
  // A fatal assertion cannot be used in a function that returns a value, so a failed build is
  // reported with `EXPECT` and an empty render goes back.
  TrayRender render(const TraySnapshot& s) {
    auto r = build_tray_menu(state, s, 1'767'254'400'000);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? std::move(*r) : TrayRender{};
  }

  std::filesystem::path root;
  state::BridgeState state{http::Client{}};
};

TEST_F(TrayMenuTest, EntriesIdsAndStates) {
  auto s = snapshot_with(1, VpnState::Connected, {node("n1", "One", "JP"), node("n2", "Two")});
  // Moves the choice off the first node, so the title and check mark below cannot be right merely
  // by taking the front of the list.
  s.selected_node = s.nodes[1];
  s.node_latency = {{"n1", 45}};
  const auto r = render(s);
  const auto& items = r.menu->items;
  ASSERT_EQ(items.size(), 8u);
  EXPECT_EQ(items[0].id, "tray:toggle-vpn");
  EXPECT_EQ(items[0].text, "Disable");
  EXPECT_TRUE(items[0].enabled);
  EXPECT_EQ(items[1].kind, shell::MenuItemKind::Submenu);
  EXPECT_EQ(items[1].text, "Pause");
  EXPECT_TRUE(items[1].enabled);
  ASSERT_EQ(items[1].submenu.size(), 5u);
  EXPECT_EQ(items[1].submenu[4].id, "tray:pause:60");
  EXPECT_EQ(items[1].submenu[4].text, "1 hr");
  EXPECT_EQ(items[2].kind, shell::MenuItemKind::Separator);
  EXPECT_EQ(items[3].text, "Split");
  ASSERT_EQ(items[3].submenu.size(), 4u);
  EXPECT_TRUE(items[3].submenu[1].checked);
  EXPECT_FALSE(items[3].submenu[2].checked);
  EXPECT_EQ(items[3].submenu[0].id, "tray:mode:mode.direct");
  EXPECT_EQ(items[4].text, "Two");
  EXPECT_TRUE(items[4].enabled);
  ASSERT_EQ(items[4].submenu.size(), 2u);
  EXPECT_EQ(items[4].submenu[0].id, "tray:node:n1");
  // The one known value, 45, sets a width of two, so the other node's question mark gets one
  // blank. The submenu's own title carries no latency.
  EXPECT_EQ(items[4].submenu[0].text, "\U0001F1EF\U0001F1F5 \u00B745ms\u00B7 One");
  EXPECT_EQ(items[4].submenu[1].text, "? ms\u00B7 Two");
  EXPECT_FALSE(items[4].submenu[0].checked);
  EXPECT_TRUE(items[4].submenu[1].checked);
  EXPECT_EQ(items[6].id, "tray:open-window");
  EXPECT_EQ(items[7].id, "tray:quit");
  EXPECT_EQ(r.tooltip, "Taloma · Split · Two · Proxy On");
  EXPECT_EQ(r.icon.width, 44u);
  EXPECT_EQ(r.icon.rgba.size(), 44u * 44u * 4u);
}

TEST_F(TrayMenuTest, EnabledStatesFollowTheVpnAndThePause) {
  struct Case {
    const char* name;
    VpnState vpn;
    bool busy;
    bool paused;
    int mode;
    bool toggle, pause, nodes;
    const char* toggle_text;
  };
  // The toggle is off while a connection is being made or an operation runs. Pausing needs a
  // connected, idle VPN or a pause already set. The node entry follows the mode and the list: it
  // stays usable while busy, but modes 0 and 2 disable it even with nodes.
  const Case cases[] = {
      {"connecting", VpnState::Connecting, false, false, 1, false, false, true, "Disable"},
      {"connected", VpnState::Connected, false, false, 1, true, true, true, "Disable"},
      {"connected, busy", VpnState::Connected, true, false, 1, false, false, true, "Disable"},
      {"paused", VpnState::Disconnected, false, true, 1, true, true, true, "Enable"},
      {"disconnected", VpnState::Disconnected, false, false, 1, true, false, true, "Enable"},
      {"direct with nodes", VpnState::Disconnected, false, false, 0, true, false, false, "Enable"},
      {"smart with nodes", VpnState::Connected, false, false, 2, true, true, false, "Disable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = snapshot_with(c.mode, c.vpn, {node("n1", "One")});
    s.busy = c.busy;
    if (c.paused) s.pause_until_ms = 1'767'254'400'000 + 60'000;
    const auto r = render(s);
    EXPECT_EQ(r.menu->items[0].enabled, c.toggle);
    EXPECT_EQ(r.menu->items[0].text, c.toggle_text);
    EXPECT_EQ(r.menu->items[1].enabled, c.pause);
    EXPECT_EQ(r.menu->items[1].text, c.paused ? "Resume\u219008:01" : "Pause");
    EXPECT_EQ(r.menu->items[4].enabled, c.nodes);
  }
  const auto empty = render(snapshot_with(1, VpnState::Disconnected));
  EXPECT_FALSE(empty.menu->items[4].enabled);
  ASSERT_EQ(empty.menu->items[4].submenu.size(), 1u);
  EXPECT_EQ(empty.menu->items[4].submenu[0].text, "No available nodes");
  EXPECT_FALSE(empty.menu->items[4].submenu[0].enabled);
  EXPECT_EQ(empty.menu->items[4].submenu[0].id.rfind("menu-item-", 0), 0u);
}

TEST_F(TrayMenuTest, IconsAreFoundCachedAndABrokenOneIsNotCached) {
  auto first = load_tray_icon(state, 2, true);
  ASSERT_TRUE(first);
  std::filesystem::remove(root / "tray" / "mode.smart.on.png");
  EXPECT_TRUE(load_tray_icon(state, 2, true));  // from the cache

  // The temporary stream closes the file at the end of this statement, so the bytes are written
  // before the load. The source tree holds a good icon as the next candidate, yet a file that is
  // found and cannot be decoded is an error, not a reason to search on.
  std::ofstream(root / "tray" / "mode.global.off.png") << "not a png";
  auto broken = load_tray_icon(state, 3, false);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, "TRAY_ICON_LOAD_FAILED");
  // The spoiled file exists, so the copy needs `overwrite_existing`. The load that follows shows
  // that the failure was not remembered.
  std::filesystem::copy_file(std::filesystem::path(TALOMA_SOURCE_DIR) / "resources/tray/mode.global.off.png",
                             root / "tray" / "mode.global.off.png", std::filesystem::copy_options::overwrite_existing);
  EXPECT_TRUE(load_tray_icon(state, 3, false));
}

TEST_F(TrayMenuTest, CandidatesInOrderAndMissingEverywhere) {
  const auto candidates = tray_icon_candidates("mode.direct.on.png");
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0], root / "tray" / "mode.direct.on.png");
  EXPECT_EQ(candidates[1], std::filesystem::path(TALOMA_SOURCE_DIR) / "resources/tray/mode.direct.on.png");
  EXPECT_EQ(candidates[2], std::filesystem::path("resources/tray/mode.direct.on.png"));

  // Missing in the first place, present in a later one: found there.
  EXPECT_TRUE(load_tray_icon_file(state, "mode.direct.on.png", {root / "nowhere.png", candidates[1]}));
  auto missing = load_tray_icon_file(state, "mode.none.png", {root / "a.png", root / "b.png"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), core::make_app_error("TRAY_ICON_NOT_FOUND", "Failed to resolve tray icon",
                                                  nlohmann::json{{"file", "mode.none.png"}}));
}

// ---- symbols ----

class Catalogue : public SymbolCatalogue {
 public:
  explicit Catalogue(std::function<bool(std::string_view)> knows) : knows_(std::move(knows)) {}
  // Returns the symbol under its own name, so the names in the menu show which candidate the pass
  // settled on.
  std::optional<std::string> lookup(std::string_view symbol) const override {
    if (knows_(symbol)) return std::string(symbol);
    return std::nullopt;
  }

 private:
  std::function<bool(std::string_view)> knows_;
};

TEST_F(TrayMenuTest, SymbolPass) {
  const Catalogue all([](std::string_view) { return true; });
  const Catalogue none([](std::string_view) { return false; });
  const Catalogue no_brain([](std::string_view s) { return s != "brain.head.profile" && s != "brain"; });

  auto on = snapshot_with(2, VpnState::Connected, {node("n", "N")});
  auto menu = *render(on).menu;
  // The toggle, Pause with five times, the mode entry with four modes, the node entry, the window
  // entry and quit: 1 + 6 + 5 + 1 + 1 + 1. Separators and the nodes themselves get none.
  EXPECT_EQ(apply_tray_menu_symbols(&menu, all, symbol_pass_input(on)), 15u);
  EXPECT_EQ(menu.items[0].symbol, (shell::MenuSymbol{"bolt.slash.fill", "Disable"}));
  EXPECT_EQ(menu.items[1].symbol->name, "pause.fill");
  EXPECT_EQ(menu.items[1].submenu[3].symbol, (shell::MenuSymbol{"timer", "30 min"}));
  EXPECT_EQ(menu.items[3].symbol, (shell::MenuSymbol{"brain.head.profile", "Smart"}));
  EXPECT_EQ(menu.items[4].symbol, (shell::MenuSymbol{"airplane", "Auto select"}));
  EXPECT_FALSE(menu.items[2].symbol);

  auto paused = on;
  // Long past, but being set is enough to count as paused. The menu still carries the earlier
  // symbols, so the pass must replace them.
  paused.pause_until_ms = 1;
  EXPECT_EQ(apply_tray_menu_symbols(&menu, all, symbol_pass_input(paused)), 15u);
  EXPECT_EQ(menu.items[1].symbol->name, "play.fill");
  EXPECT_EQ(menu.items[1].submenu[0].symbol->name, "plus");

  // With both brain names refused the pass goes on to a later candidate, and no entry is lost from
  // the count.
  EXPECT_EQ(apply_tray_menu_symbols(&menu, no_brain, symbol_pass_input(on)), 15u);
  EXPECT_EQ(menu.items[3].symbol->name, "sparkles");

  EXPECT_EQ(apply_tray_menu_symbols(&menu, none, symbol_pass_input(on)), 0u);
  EXPECT_FALSE(menu.items[0].symbol);  // an entry without a symbol loses the one it had

  auto short_menu = *render(on).menu;
  // With entries missing the pass must count what is there and not reach past the ends: 11 here,
  // without the window entry and quit.
  short_menu.items.resize(5);
  short_menu.items[1].submenu.resize(3);
  EXPECT_EQ(apply_tray_menu_symbols(&short_menu, all, symbol_pass_input(on)), 1u + 1u + 3u + 1u + 4u + 1u);
  EXPECT_EQ(apply_tray_menu_symbols(nullptr, all, symbol_pass_input(on)), 0u);

  const FreedesktopSymbolCatalogue freedesktop;
  EXPECT_EQ(freedesktop.lookup("bolt.fill"), "network-vpn-symbolic");
  EXPECT_EQ(freedesktop.lookup("pause.fill"), "media-playback-pause-symbolic");
  EXPECT_EQ(freedesktop.lookup("airplane"), "airplane-mode-symbolic");
  EXPECT_FALSE(freedesktop.lookup("brain.head.profile"));
}

}  // namespace
}  // namespace taloma::tray
