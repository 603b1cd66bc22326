#pragma once

// The status item on Linux: a StatusNotifierItem of our own on the session bus, registered with
// the StatusNotifierWatcher (again whenever one appears or restarts), and its menu through libdbusmenu's
// DbusmenuServer. It runs on GLib's default main context, the GTK shell's loop, so D-Bus calls
// arrive on the main thread; every method here is called there too.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tray/status_item/status_item.hpp"

namespace taloma::tray::sni {

inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kMenuPath = "/MenuBar";
inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// Where the item's clicks and menu choices go (main thread).
struct SniSink {
  std::string title;  // the Title property: the product's name
  std::function<void(const TrayItemEvent&)> tray_event;
  std::function<void(const std::string& menu_item_id)> menu_event;
};

class SniStatusItemBackend final : public StatusItemBackend {
 public:
  SniStatusItemBackend();
  ~SniStatusItemBackend() override;

  void set_sink(SniSink sink);
  // The sink of this application: its product name, the registry's event hub and the shell's
  // menu-event path.
  void attach(const shell::AppHandle& app) override;

  // Fails without a session bus, while another item is shown, or when the icon's pixels do not
  // match its size.
  core::Status show(const std::string& id, const TrayItemAttributes& attributes) override;
  // Unexports the item and its menu and releases the bus name before it returns.
  void hide(const std::string& id) override;
  core::Status set_icon(const std::string& id, const std::optional<TrayItemIcon>& icon, bool as_template) override;
  // Hosts have no template tinting: a template is drawn as panel_template_pixels.
  void set_icon_as_template(const std::string& id, bool as_template) override;
  void set_tooltip(const std::string& id, const std::optional<std::string>& tooltip) override;
  void set_title(const std::string& id, const std::string& title) override;
  void set_menu(const std::string& id, std::shared_ptr<shell::Menu> menu) override;
  void set_menu_on_left_click(const std::string& id, bool on) override;
  void menu_changed(const std::string& id) override;
  // While the watcher on the bus has the shown item registered. A registration it refuses (or
  // that fails) is tried again a few times; a new owner of the watcher's name is registered
  // with afresh.
  bool reachable(const std::string& id) const override;

  // "org.kde.StatusNotifierItem-{pid}-{n}", fixed for the id from its first show.
  std::optional<std::string> bus_name(const std::string& id) const;
  bool icon_as_template(const std::string& id) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

std::shared_ptr<SniStatusItemBackend> make_sni_backend();

// A template icon (a shape in its alpha) as pixels that show on dark and light panels: the shape
// light, with a dark rim of two pixels. Sizes as the icon's; all transparent when they disagree.
std::vector<std::uint8_t> panel_template_pixels(const TrayItemIcon& icon);
// RGBA pixels as the ARGB32 words of IconPixmap, each in network byte order (A, R, G, B).
std::vector<std::uint8_t> argb32_network_order(const std::vector<std::uint8_t>& rgba);
// dbusmenu reads "_" as the mnemonic mark; a doubled one shows as one underscore.
std::string dbusmenu_label(std::string_view text);

}  // namespace taloma::tray::sni
