#pragma once

// Renders one snapshot into what the status item shows: the menu, the tooltip and the icon.
// Entry positions are the contract with the symbol pass; item ids with the menu-event handler.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.hpp"
#include "shell/types.hpp"
#include "state/bridge_state.hpp"
#include "tray/snapshot.hpp"
#include "tray/status_item/status_item.hpp"
#include "vpn_pause/pause.hpp"

namespace taloma::tray {

// The pause choices, in menu order: the pause's own table.
using vpn_pause::PAUSE_DURATIONS;
using vpn_pause::PauseDuration;

struct ModeEntry {
  const char* mode_key;
  const char* id;
  const char* text_key;
};
inline constexpr ModeEntry MODE_ENTRIES[] = {
    {"mode.direct", "tray:mode:mode.direct", "home.mode.direct"},
    {"mode.split", "tray:mode:mode.split", "home.mode.split"},
    {"mode.smart", "tray:mode:mode.smart", "home.mode.smart"},
    {"mode.global", "tray:mode:mode.global", "home.mode.global"},
};

inline constexpr const char* kToggleId = "tray:toggle-vpn";
inline constexpr const char* kOpenWindowId = "tray:open-window";
inline constexpr const char* kQuitId = "tray:quit";
inline constexpr const char* kNodeIdPrefix = "tray:node:";

struct TrayRender {
  std::shared_ptr<shell::Menu> menu;
  std::string tooltip;
  TrayItemIcon icon;
};

// Main thread (inside a refresh); only the icon cache changes.
// `now_ms` decides whether the resume time shows as today's.
core::Result<TrayRender> build_tray_menu(state::BridgeState& state, const TraySnapshot& snapshot, std::uint64_t now_ms);

// Latency texts of the node items: none when no node has a value; else each value (or "?")
// left-aligned to the widest and followed by "ms". In the order of `nodes`.
std::vector<std::optional<std::string>> node_latency_texts(const std::vector<TrayNode>& nodes,
                                                           const std::map<std::string, std::uint64_t>& latency);

// "{flag} ·{latency}· {name}", "{flag} {name}", "{latency}· {name}" or the name; a blank name is
// the "node.unnamed" text; only an exact two-letter upper-case country makes a flag.
std::string tray_node_label(const TrayNode& node, std::string_view locale, const std::optional<std::string>& latency);

// "{Resume}←{time}": "%H:%M" on the pause's local day, "%-m.%-d %H:%M" otherwise; none without a pause.
std::optional<std::string> pause_resume_label(std::optional<std::uint64_t> pause_until_ms, std::string_view locale,
                                              std::uint64_t now_ms);
std::string pause_submenu_title(const std::optional<std::string>& resume_label, std::string_view locale);
std::string node_submenu_title(const TraySnapshot& snapshot);
std::string build_tray_tooltip(const TraySnapshot& snapshot);
// The label of the snapshot's mode ("home.mode.*").
std::string mode_label(int mode, std::string_view locale);

// "mode.{mode}.{on|off}.png" from the resource folder's "tray", then the source tree's, then
// "resources/tray" under the working folder; decoded once and cached.
core::Result<TrayItemIcon> load_tray_icon(state::BridgeState& state, int mode, bool vpn_on);
// The places load_tray_icon looks, in order.
std::vector<std::filesystem::path> tray_icon_candidates(const std::string& file);
// The cache, then the first candidate that exists.
core::Result<TrayItemIcon> load_tray_icon_file(state::BridgeState& state, const std::string& file,
                                               const std::vector<std::filesystem::path>& candidates);
// PNG bytes to RGBA; the decoder's message on failure.
std::expected<TrayItemIcon, std::string> decode_png_rgba(const std::string& path);

core::AppError map_tray_menu_error(std::string_view reason);

}  // namespace taloma::tray
