/*
 * Turns a tray snapshot into what the tray shows: a menu, a tooltip and an icon. build_tray_menu
 * drives the rest, taking labels from the snapshot's locale, mode, nodes and pause time, and then
 * asking for the icon that fits the mode and the on/off state. Decoded icons are kept in the
 * bridge state's icon cache, the only shared state changed here, and its lock is never held during
 * file access. A mode outside 0 to 3 is shown with the label and icon of mode 2.
 */
#include "tray/menu.hpp"

#include <png.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <limits>

#include "core/environment.hpp"
#include "core/json_util.hpp"
#include "tray/tray_text.hpp"

#ifndef TALOMA_SOURCE_TRAY_DIR
#define TALOMA_SOURCE_TRAY_DIR ""
#endif

namespace taloma::tray {

using nlohmann::json;

namespace {

shell::MenuItem plain(std::string id, std::string text, bool enabled = true) {
  shell::MenuItem item;
  item.kind = shell::MenuItemKind::Plain;
  item.id = std::move(id);
  item.text = std::move(text);
  item.enabled = enabled;
  return item;
}

shell::MenuItem check(std::string id, std::string text, bool checked) {
  shell::MenuItem item = plain(std::move(id), std::move(text));
  item.kind = shell::MenuItemKind::Check;
  item.checked = checked;
  return item;
}

shell::MenuItem submenu(std::string text, bool enabled, std::vector<shell::MenuItem> items) {
  shell::MenuItem item;
  item.kind = shell::MenuItemKind::Submenu;
  item.text = std::move(text);
  item.enabled = enabled;
  item.submenu = std::move(items);
  return item;
}

shell::MenuItem separator() {
  shell::MenuItem item;
  item.kind = shell::MenuItemKind::Separator;
  return item;
}

std::string text(std::string_view locale, std::string_view key) { return std::string(tray_text(locale, key)); }

// The modes in which the chosen node matters: the tooltip uses its variant with a node, and the
// node submenu can be opened.
bool split_or_global(int mode) { return mode == 1 || mode == 3; }

// Scans the original string once and never rescans inserted text, so a replacement that contains
// the pattern cannot loop. The pattern must not be empty: an empty one matches without advancing,
// and the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find(from, start);
    if (at == std::string::npos) break;
    out.append(s, start, at - start);
    out += to;
    start = at + from.size();
  }
  out.append(s, start);
  s = std::move(out);
}

// Accepts exactly two capital ASCII letters; lower case, or any other length, gives no flag. For
// "DE", D is 68 + 127397 = U+1F1E9, written as F0 9F 87 A9, and E follows as F0 9F 87 AA; the pair
// is drawn as one flag where the font supports it.
std::optional<std::string> flag_of(const std::optional<std::string>& country) {
  if (!country || country->size() != 2) return std::nullopt;
  std::string flag;
  for (char c : *country) {
    if (c < 'A' || c > 'Z') return std::nullopt;
    // Regional indicator symbols U+1F1E6..U+1F1FF as UTF-8.
    const char32_t cp = static_cast<char32_t>(c) + 127397;
    flag += static_cast<char>(0xF0 | (cp >> 18));
    flag += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    flag += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    flag += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return flag;
}

std::string trimmed(std::string_view s) { return std::string(core::trim_unicode(s)); }

}  // namespace

core::AppError map_tray_menu_error(std::string_view reason) {
  return core::make_app_error("TRAY_MENU_BUILD_FAILED", "Failed to build tray menu", json{{"reason", reason}});
}

// Returns one entry per node, in the same order, padded on the right to the widest value among the
// listed nodes. With latencies 9, 120 and one unknown, the width is 3 and the texts are "9  ms",
// "120ms" and "?  ms".
std::vector<std::optional<std::string>> node_latency_texts(const std::vector<TrayNode>& nodes,
                                                           const std::map<std::string, std::uint64_t>& latency) {
  std::size_t width = 0;
  for (const auto& node : nodes) {
    if (auto it = latency.find(node.id); it != latency.end()) width = std::max(width, std::to_string(it->second).size());
  }
  std::vector<std::optional<std::string>> texts(nodes.size());
  // No listed node has a latency, so all entries stay empty and the labels leave the latency part
  // out instead of showing question marks.
  if (width == 0) return texts;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    auto it = latency.find(nodes[i].id);
    std::string value = it == latency.end() ? "?" : std::to_string(it->second);
    value.resize(std::max(width, value.size()), ' ');
    texts[i] = value + "ms";
  }
  return texts;
}

// The C2 B7 bytes are a middle dot in UTF-8. With a flag and a latency the label reads flag,
// "·120ms·", name; without a flag the leading dot goes too, giving "120ms· Berlin".
std::string tray_node_label(const TrayNode& node, std::string_view locale, const std::optional<std::string>& latency) {
  std::string name = trimmed(node.name);
  if (name.empty()) name = text(locale, "node.unnamed");
  const auto flag = flag_of(node.country);
  if (flag && latency) return *flag + " \xC2\xB7" + *latency + "\xC2\xB7 " + name;
  if (flag) return *flag + " " + name;
  if (latency) return *latency + "\xC2\xB7 " + name;
  return name;
}

std::optional<std::string> pause_resume_label(std::optional<std::uint64_t> pause_until_ms, std::string_view locale,
                                              std::uint64_t now_ms) {
  if (!pause_until_ms) return std::nullopt;
  std::string time_text;
  const auto until = static_cast<std::time_t>(*pause_until_ms / 1000);
  const auto now = static_cast<std::time_t>(now_ms / 1000);
  std::tm until_tm{};
  std::tm now_tm{};
  // The range check comes first, so a converted value that does not fit time_t is never used. If
  // any part fails, the label is still returned, only without a time.
  if (*pause_until_ms / 1000 <= static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max()) &&
      ::localtime_r(&until, &until_tm) != nullptr && ::localtime_r(&now, &now_tm) != nullptr) {
    char buf[64];
    // The day of the year repeats annually, so the year must match too before the date is left
    // out.
    if (until_tm.tm_year == now_tm.tm_year && until_tm.tm_yday == now_tm.tm_yday) {
      std::snprintf(buf, sizeof(buf), "%02d:%02d", until_tm.tm_hour, until_tm.tm_min);
    } else {
      // tm_mon counts from zero, hence the added one. A pause ending on 5 March at 09:05 shows
      // "3.5 09:05" when seen on another day, and "09:05" on the day itself.
      std::snprintf(buf, sizeof(buf), "%d.%d %02d:%02d", until_tm.tm_mon + 1, until_tm.tm_mday, until_tm.tm_hour,
                    until_tm.tm_min);
    }
    time_text = buf;
  }
  return text(locale, "tray.vpn.resume") + "\xE2\x86\x90" + time_text;
}

std::string pause_submenu_title(const std::optional<std::string>& resume_label, std::string_view locale) {
  return resume_label ? *resume_label : text(locale, "tray.vpn.pause");
}

std::string mode_label(int mode, std::string_view locale) {
  // Keeps the index inside the four mode entries.
  if (mode < 0 || mode > 3) mode = 2;
  return text(locale, MODE_ENTRIES[mode].text_key);
}

// Modes 0 and 2 are tested before the selection, so their fixed text is shown even while a node is
// selected.
std::string node_submenu_title(const TraySnapshot& snapshot) {
  if (snapshot.mode == 0) return text(snapshot.locale, "tray.node.directMode");
  if (snapshot.mode == 2) return text(snapshot.locale, "tray.node.smartMode");
  if (!snapshot.selected_node) return text(snapshot.locale, "tray.node.none");
  return tray_node_label(*snapshot.selected_node, snapshot.locale, std::nullopt);
}

std::string build_tray_tooltip(const TraySnapshot& snapshot) {
  std::string tooltip = text(snapshot.locale, split_or_global(snapshot.mode) ? "tray.tooltip.withNode" : "tray.tooltip");
  std::string node_text = snapshot.selected_node ? trimmed(snapshot.selected_node->name) : std::string();
  // Covers both no selection and a name that is blank once trimmed.
  if (node_text.empty()) node_text = text(snapshot.locale, "tray.node.none");
  replace_all(tooltip, "{mode}", mode_label(snapshot.mode, snapshot.locale));
  replace_all(tooltip, "{node}", node_text);
  replace_all(tooltip, "{vpnStatus}", text(snapshot.locale, snapshot.vpn_on ? "tray.vpn.status.on" : "tray.vpn.status.off"));
  return tooltip;
}

// Uses libpng's simplified read API: the header is read first, then the output format is set, and
// the pixels are converted at the end. The version must be set and the rest zeroed before the
// first call.
std::expected<TrayItemIcon, std::string> decode_png_rgba(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    std::string message = image.message;
    png_image_free(&image);
    return std::unexpected(message);
  }
  image.format = PNG_FORMAT_RGBA;
  // Icons are small; a huge image is a broken file, not something to draw.
  if (image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096) {
    png_image_free(&image);
    return std::unexpected(std::string("image size out of range"));
  }
  TrayItemIcon icon;
  icon.width = image.width;
  icon.height = image.height;
  // RGBA takes four bytes per pixel, so a 32 by 32 icon needs 4096 bytes, and the size limit above
  // caps the buffer at 64 MiB.
  icon.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, icon.rgba.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return std::unexpected(message);
  }
  // No free is needed on this path, since png_image_finish_read releases the read state itself.
  return icon;
}

// The order is the priority, as the loader takes the first path that exists. The last candidate is
// relative, so it depends on the process's working directory.
std::vector<std::filesystem::path> tray_icon_candidates(const std::string& file) {
  namespace fs = std::filesystem;
  std::vector<fs::path> candidates;
  if (const auto& dir = core::environment().resource_dir; !dir.empty()) candidates.push_back(fs::path(dir) / "tray" / file);
  if (std::string_view(TALOMA_SOURCE_TRAY_DIR).size() > 0) candidates.push_back(fs::path(TALOMA_SOURCE_TRAY_DIR) / file);
  candidates.push_back(fs::path("resources") / "tray" / file);
  return candidates;
}

core::Result<TrayItemIcon> load_tray_icon(state::BridgeState& state, int mode, bool vpn_on) {
  if (mode < 0 || mode > 3) mode = 2;
  const std::string file = std::string(MODE_ENTRIES[mode].mode_key) + "." + (vpn_on ? "on" : "off") + ".png";
  return load_tray_icon_file(state, file, tray_icon_candidates(file));
}

// The cache key is the bare file name, so on a hit the candidate list is not looked at.
core::Result<TrayItemIcon> load_tray_icon_file(state::BridgeState& state, const std::string& file,
                                               const std::vector<std::filesystem::path>& candidates) {
  {
    auto locked = state.trayIconCache.lock();
    // A poisoned cache counts as a miss, so the icon still loads from disk; only the caching is
    // lost.
    if (!locked.poisoned) {
      if (auto it = locked.guard->find(file); it != locked.guard->end()) {
        return TrayItemIcon{it->second.rgba, it->second.width, it->second.height};
      }
    }
  }
  std::optional<std::filesystem::path> found;
  for (const auto& candidate : candidates) {
    std::error_code ec;
    (void)std::filesystem::status(candidate, ec);
    // The overloads taking an error code do not throw on a file system error, so a candidate that
    // cannot be examined is passed over and the next one is tried.
    if (!ec && std::filesystem::exists(candidate, ec)) {
      found = candidate;
      break;
    }
  }
  if (!found) return core::app_error("TRAY_ICON_NOT_FOUND", "Failed to resolve tray icon", json{{"file", file}});
  auto icon = decode_png_rgba(found->string());
  if (!icon) return core::app_error("TRAY_ICON_LOAD_FAILED", "Failed to load tray icon", json{{"reason", icon.error()}});
  {
    auto locked = state.trayIconCache.lock();
    // The lock was free while decoding, so two threads may decode the same file; the later one
    // simply replaces the entry.
    if (!locked.poisoned) (*locked.guard)[file] = state::TrayIconImage{icon->rgba, icon->width, icon->height};
  }
  return std::move(*icon);
}

core::Result<TrayRender> build_tray_menu(state::BridgeState& state, const TraySnapshot& snapshot,
                                         std::uint64_t now_ms) {
  const auto& locale = snapshot.locale;
  const bool connecting_or_busy = snapshot.state == state::VpnState::Connecting || snapshot.busy;

  auto menu = std::make_shared<shell::Menu>();
  auto& items = menu->items;
  items.push_back(plain(kToggleId, text(locale, snapshot.vpn_on ? "tray.vpn.action.disable" : "tray.vpn.action.enable"),
                        !connecting_or_busy));

  std::vector<shell::MenuItem> pauses;
  for (const auto& d : PAUSE_DURATIONS) pauses.push_back(plain(d.id, text(locale, d.text_key)));
  // A pending pause keeps this submenu enabled even when the state is not Connected, but
  // connecting or busy disables it in either case.
  const bool pause_enabled =
      !connecting_or_busy && (snapshot.state == state::VpnState::Connected || snapshot.pause_until_ms.has_value());
  // The title doubles as status: while a pause is pending it is the resume label with its end
  // time, otherwise the plain pause text.
  items.push_back(submenu(pause_submenu_title(pause_resume_label(snapshot.pause_until_ms, locale, now_ms), locale),
                          pause_enabled, std::move(pauses)));
  items.push_back(separator());

  std::vector<shell::MenuItem> modes;
  for (int i = 0; i < 4; ++i) modes.push_back(check(MODE_ENTRIES[i].id, text(locale, MODE_ENTRIES[i].text_key), i == snapshot.mode));
  items.push_back(submenu(mode_label(snapshot.mode, locale), true, std::move(modes)));

  std::vector<shell::MenuItem> nodes;
  if (snapshot.nodes.empty()) {
    // A disabled placeholder with no id, so the submenu is not empty when there are no nodes.
    nodes.push_back(plain("", text(locale, "tray.node.emptyOption"), false));
  } else {
    const auto latencies = node_latency_texts(snapshot.nodes, snapshot.node_latency);
    for (std::size_t i = 0; i < snapshot.nodes.size(); ++i) {
      const auto& node = snapshot.nodes[i];
      // The node's own id follows the prefix in the item id. The latency texts share the node
      // list's indexes, so both must come from the same snapshot.
      nodes.push_back(check(kNodeIdPrefix + node.id, tray_node_label(node, locale, latencies[i]),
                            snapshot.selected_node && snapshot.selected_node->id == node.id));
    }
  }
  items.push_back(submenu(node_submenu_title(snapshot), split_or_global(snapshot.mode) && !snapshot.nodes.empty(),
                          std::move(nodes)));
  items.push_back(separator());
  items.push_back(plain(kOpenWindowId, text(locale, "tray.window.open")));
  items.push_back(plain(kQuitId, text(locale, "tray.app.quit")));
  // Called after the last item is added, so that it receives the complete tree.
  shell::assign_menu_ids(*menu);

  // A missing or unreadable icon fails the whole build: the finished menu is dropped and the
  // icon's error is returned.
  auto icon = load_tray_icon(state, snapshot.mode, snapshot.vpn_on);
  if (!icon) return std::unexpected(std::move(icon.error()));
  return TrayRender{std::move(menu), build_tray_tooltip(snapshot), std::move(*icon)};
}

}  // namespace taloma::tray
