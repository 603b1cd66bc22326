/*
 * Walks the tray menu by fixed positions and gives entries a symbol with an accessibility text.
 * apply_tray_menu_symbols picks a list of candidate names from the mode, VPN and pause state, and
 * set_menu_item_symbol tries them in order against a SymbolCatalogue and writes the first hit into
 * the item. The positions must match the menu that was built, because nothing here checks an
 * entry's id or label.
 */
#include "tray/symbols.hpp"

#include <array>
#include <span>
#include <utility>

#include "tray/menu.hpp"
#include "tray/tray_text.hpp"

namespace taloma::tray {

namespace {

using Names = std::span<const std::string_view>;

constexpr std::string_view kBolt[] = {"bolt.fill"};
constexpr std::string_view kBoltSlash[] = {"bolt.slash.fill"};
constexpr std::string_view kPause[] = {"pause.fill", "pause.circle.fill"};
constexpr std::string_view kPlay[] = {"play.fill", "play.circle.fill"};
constexpr std::string_view kTimer[] = {"timer", "clock"};
constexpr std::string_view kPlus[] = {"plus"};
constexpr std::string_view kDirect[] = {"warninglight", "arrow.right", "line.diagonal"};
constexpr std::string_view kSplit[] = {"flame.fill", "square.split.2x1", "line.3.horizontal.decrease.circle"};
constexpr std::string_view kSmart[] = {"brain.head.profile", "brain", "sparkles", "wand.and.stars"};
constexpr std::string_view kGlobal[] = {"globe", "network"};
constexpr std::string_view kModeFallback[] = {"arcade.stick", "list.bullet"};
constexpr std::string_view kNode[] = {"airplane", "location"};
constexpr std::string_view kWindow[] = {"macwindow.and.cursorarrow", "rectangle"};
constexpr std::string_view kQuit[] = {"xmark.circle", "xmark"};

// Symbol names with no fitting freedesktop icon are left out, so the next name in a list wins.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kFreedesktop = {{
    {"airplane", "airplane-mode-symbolic"},
    {"arrow.right", "go-next-symbolic"},
    {"bolt.fill", "network-vpn-symbolic"},
    {"bolt.slash.fill", "network-vpn-disconnected-symbolic"},
    {"clock", "preferences-system-time-symbolic"},
    {"globe", "web-browser-symbolic"},
    {"line.3.horizontal.decrease.circle", "view-filter-symbolic"},
    {"list.bullet", "view-list-symbolic"},
    {"location", "find-location-symbolic"},
    {"network", "network-workgroup-symbolic"},
    {"pause.fill", "media-playback-pause-symbolic"},
    {"play.fill", "media-playback-start-symbolic"},
    {"plus", "list-add-symbolic"},
    {"rectangle", "window-restore-symbolic"},
    {"sparkles", "starred-symbolic"},
    {"timer", "alarm-symbolic"},
    {"xmark", "window-close-symbolic"},
}};

// Mode 2 has no case of its own and shares kSmart with values outside 0 to 3. The returned spans
// stay valid because the arrays have static storage.
Names mode_symbols(int mode) {
  switch (mode) {
    case 0: return kDirect;
    case 1: return kSplit;
    case 3: return kGlobal;
    default: return kSmart;
  }
}

// A position past the end gives null, which the callers skip, so a shorter menu just gets fewer
// symbols. The pointer goes into the vector and is good only until items are added or removed.
shell::MenuItem* at(shell::Menu& menu, std::size_t i) { return i < menu.items.size() ? &menu.items[i] : nullptr; }
shell::MenuItem* at(shell::MenuItem& item, std::size_t i) { return i < item.submenu.size() ? &item.submenu[i] : nullptr; }

}  // namespace

std::optional<std::string> FreedesktopSymbolCatalogue::lookup(std::string_view symbol) const {
  for (const auto& [name, icon] : kFreedesktop) {
    if (name == symbol) return std::string(icon);
  }
  return std::nullopt;
}

SymbolPassInput symbol_pass_input(const TraySnapshot& snapshot) {
  return {snapshot.locale, snapshot.mode, snapshot.vpn_on, snapshot.pause_until_ms.has_value(), snapshot.selected_node};
}

bool set_menu_item_symbol(shell::MenuItem& item, const SymbolCatalogue& catalogue, Names names,
                          std::string_view accessibility) {
  // Order is preference: for kQuit the freedesktop table lacks xmark.circle, so xmark wins and
  // gives window-close-symbolic.
  for (auto name : names) {
    if (auto found = catalogue.lookup(name)) {
      item.symbol = shell::MenuSymbol{std::move(*found), std::string(accessibility)};
      return true;
    }
  }
  // Clearing keeps a symbol chosen for an earlier state from staying on the entry.
  item.symbol.reset();
  return false;
}

std::size_t apply_tray_menu_symbols(shell::Menu* menu, const SymbolCatalogue& catalogue, const SymbolPassInput& in) {
  if (menu == nullptr) return 0;
  const auto t = [&](std::string_view key) { return tray_text(in.locale, key); };
  // MODE_ENTRIES is indexed with this value below, so a mode such as 7 or -1 becomes 2 first.
  const int mode = in.mode >= 0 && in.mode <= 3 ? in.mode : 2;
  std::size_t count = 0;
  const auto apply = [&](shell::MenuItem* item, Names names, std::string_view text) {
    if (item != nullptr && set_menu_item_symbol(*item, catalogue, names, text)) ++count;
  };

  apply(at(*menu, 0), in.vpn_on ? Names(kBoltSlash) : Names(kBolt),
        t(in.vpn_on ? "tray.vpn.action.disable" : "tray.vpn.action.enable"));
  if (auto* entry = at(*menu, 3)) {
    const auto text = t(MODE_ENTRIES[mode].text_key);
    // A failed first try has cleared the symbol before the fallback list is tried; the short
    // circuit counts the entry once, whichever list succeeds.
    if (set_menu_item_symbol(*entry, catalogue, mode_symbols(mode), text) ||
        set_menu_item_symbol(*entry, catalogue, kModeFallback, text)) {
      ++count;
    }
  }
  if (auto* entry = at(*menu, 4)) {
    // node_submenu_title takes a whole snapshot; fields other than these three keep their defaults
    // here.
    TraySnapshot for_title;
    for_title.locale = in.locale;
    for_title.mode = mode;
    for_title.selected_node = in.selected_node;
    apply(entry, kNode, node_submenu_title(for_title));
  }
  apply(at(*menu, 6), kWindow, t("tray.window.open"));
  apply(at(*menu, 7), kQuit, t("tray.app.quit"));
  if (auto* pause = at(*menu, 1)) {
    apply(pause, in.paused ? Names(kPlay) : Names(kPause),
          t(in.paused ? "tray.vpn.resume" : "tray.vpn.pause"));
    for (std::size_t k = 0; k < std::size(PAUSE_DURATIONS); ++k) {
      // Names keeps the length of each list; the bare arrays differ in size and would decay to
      // pointers.
      apply(at(*pause, k), in.paused ? Names(kPlus) : Names(kTimer), t(PAUSE_DURATIONS[k].text_key));
    }
  }
  if (auto* modes = at(*menu, 3)) {
    // These entries get no kModeFallback, so one whose names are all unknown ends up without a
    // symbol.
    for (std::size_t k = 0; k < 4; ++k) apply(at(*modes, k), mode_symbols(static_cast<int>(k)), t(MODE_ENTRIES[k].text_key));
  }
  return count;
}

}  // namespace taloma::tray
