#pragma once

// The application's status-bar item: what it shows (icon, tooltip, title, menu), kept while it is
// hidden and shown again with it, over a platform backend that draws it. Main thread only, but
// for building defaults and the event hub.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.hpp"
#include "shell/types.hpp"

namespace taloma::shell {
class AppHandle;
}

namespace taloma::tray {

struct TrayItemIcon {
  std::vector<std::uint8_t> rgba;  // 4 bytes a pixel, rows top to bottom
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const TrayItemIcon&) const = default;
};

struct TrayItemAttributes {
  std::optional<std::string> tooltip;
  std::optional<TrayItemIcon> icon;
  std::optional<std::string> title;
  std::shared_ptr<shell::Menu> menu;  // the model the item shows; the symbol pass edits it in place
  bool icon_as_template = false;
  bool menu_on_left_click = true;
  bool menu_on_right_click = true;
};

struct TrayItemBuilder {
  std::string id;
  TrayItemAttributes attributes;
};

// Id "{pid}-{n}" with a process-wide counter from 1; nothing shown; left and right clicks open the menu.
TrayItemBuilder tray_builder_defaults();

// ---- events ----

enum class TrayEventKind { Click, Enter, Move, Leave };
enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

struct PhysicalPoint {
  double x = 0;
  double y = 0;
  bool operator==(const PhysicalPoint&) const = default;
};
struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PixelSize&) const = default;
};
struct PixelRect {
  PhysicalPoint position;
  PixelSize size;
  bool operator==(const PixelRect&) const = default;
};

struct TrayItemEvent {
  TrayEventKind kind = TrayEventKind::Click;
  std::string id;
  PhysicalPoint position;  // physical pixels, origin top left of the main display
  PixelRect rect;          // the item's button
  std::optional<MouseButton> button;          // Click only
  std::optional<MouseButtonState> button_state;  // Click only
};

// A frame in points with its origin at the bottom left of the main display.
struct PointFrame {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// The button's frame and the cursor in physical pixels, top-left origin: y flipped against the
// display height, everything times the scale, sizes rounded half away from zero and clamped.
struct EventGeometry {
  PixelRect rect;
  PhysicalPoint position;
};
EventGeometry tray_event_geometry(const PointFrame& window_frame, double scale, double display_height,
                                  PhysicalPoint mouse);

enum class ClickOutcome { ShowMenu, Highlight };
// The click rule for a left or right mouse-down.
ClickOutcome tray_on_click(MouseButton button, bool menu_on_left_click, bool menu_on_right_click,
                           std::size_t menu_item_count);

// The icon's size in points: 18 high, the width in proportion.
struct PointSize {
  double width = 0;
  double height = 0;
  bool operator==(const PointSize&) const = default;
};
PointSize tray_icon_point_size(const TrayItemIcon& icon);

// One application-wide handler slot and a queue for events that arrive while there is none.
// The first delivery that finds the slot empty fixes it empty: a later handler is refused.
class TrayEventHub {
 public:
  using Handler = std::function<void(const TrayItemEvent&)>;
  // False (and the handler dropped) once the slot is filled or fixed empty.
  bool set_handler(Handler handler);
  // Calls the handler, or queues the event; never blocks on a reader.
  void deliver(const TrayItemEvent& event);
  // Any thread.
  std::optional<TrayItemEvent> try_receive();
  std::size_t queued() const;

 private:
  mutable std::mutex mutex_;
  bool fixed_ = false;
  Handler handler_;
  std::deque<TrayItemEvent> queue_;
};

// ---- the platform side ----

// Draws one status item. Every call comes on the main thread. `show` makes a hidden item visible
// with all of its attributes; the setters only reach visible items.
class StatusItemBackend {
 public:
  virtual ~StatusItemBackend() = default;
  [[nodiscard]] virtual core::Status show(const std::string& id, const TrayItemAttributes& attributes) = 0;
  virtual void hide(const std::string& id) = 0;
  [[nodiscard]] virtual core::Status set_icon(const std::string& id, const std::optional<TrayItemIcon>& icon,
                                              bool as_template) = 0;
  virtual void set_icon_as_template(const std::string& id, bool as_template) = 0;
  virtual void set_tooltip(const std::string& id, const std::optional<std::string>& tooltip) = 0;
  virtual void set_title(const std::string& id, const std::string& title) = 0;
  virtual void set_menu(const std::string& id, std::shared_ptr<shell::Menu> menu) = 0;
  virtual void set_menu_on_left_click(const std::string& id, bool on) = 0;
  // The attached menu model was changed in place (labels, states or symbols).
  virtual void menu_changed(const std::string& id) = 0;
  // Whether the user can see and click the shown item: false while it is hidden, or while no
  // panel has it (a desktop without a status item host). Drawn by the system itself: always.
  virtual bool reachable(const std::string& id) const = 0;
  // Once, after the application is built: a backend that reports clicks and menu choices hands
  // them to the registry's event hub and to AppHandle::dispatch_menu_event of this application.
  virtual void attach(const shell::AppHandle&) {}
};

class TrayItem {
 public:
  // Visible at once. "not on the main thread" off the main thread.
  static core::Result<std::shared_ptr<TrayItem>> create(const shell::AppHandle& app,
                                                        std::shared_ptr<StatusItemBackend> backend,
                                                        TrayItemBuilder builder);
  ~TrayItem();
  TrayItem(const TrayItem&) = delete;
  TrayItem& operator=(const TrayItem&) = delete;

  const std::string& id() const { return id_; }
  const TrayItemAttributes& attributes() const { return attributes_; }
  bool visible() const { return visible_; }

  void remove();
  // Shown as a non-template image; the stored template flag is neither read nor changed.
  [[nodiscard]] core::Status set_icon(std::optional<TrayItemIcon> icon);
  [[nodiscard]] core::Status set_icon_with_as_template(std::optional<TrayItemIcon> icon, bool as_template);
  void set_icon_as_template(bool as_template);
  void set_tooltip(std::optional<std::string> tooltip);
  // None leaves the shown title as it is; "" clears it.
  void set_title(std::optional<std::string> title);
  void set_menu(std::shared_ptr<shell::Menu> menu);
  [[nodiscard]] core::Status set_visible(bool visible);
  void set_show_menu_on_left_click(bool on);
  // The menu the item shows; none while hidden or without a menu.
  std::shared_ptr<shell::Menu> attached_menu() const;
  // The attached menu was edited in place.
  void notify_menu_changed();

 private:
  TrayItem(std::shared_ptr<StatusItemBackend> backend, TrayItemBuilder builder);

  std::shared_ptr<StatusItemBackend> backend_;
  std::string id_;
  TrayItemAttributes attributes_;
  bool visible_ = false;
};

// The status items by id, with the backend that draws them and the event hub; managed state.
class TrayRegistry {
 public:
  explicit TrayRegistry(std::shared_ptr<StatusItemBackend> backend);

  const std::shared_ptr<StatusItemBackend>& backend() const { return backend_; }
  TrayEventHub& events() { return events_; }

  // Creates the item (main thread) and registers it; an id in use is refused.
  core::Result<std::shared_ptr<TrayItem>> create(const shell::AppHandle& app, TrayItemBuilder builder);
  std::shared_ptr<TrayItem> find(const std::string& id) const;
  // Unregisters and hides the item; the removed item, if any.
  std::shared_ptr<TrayItem> remove(const std::string& id);

 private:
  std::shared_ptr<StatusItemBackend> backend_;
  TrayEventHub events_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<TrayItem>> items_;
};

// The registry the application was built with; none when it has no tray.
std::shared_ptr<TrayRegistry> tray_registry(const shell::AppHandle& app);
// The registry's item with this id; none when there is no registry or no such item.
std::shared_ptr<TrayItem> tray_by_id(const shell::AppHandle& app, const std::string& id);

}  // namespace taloma::tray
