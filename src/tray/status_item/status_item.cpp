/*
 * Holds the platform-neutral half of the tray: click and geometry arithmetic, a hub for tray
 * events, and items that drive a StatusItemBackend. An item keeps its own copy of the attributes
 * and forwards changes to the backend only while visible, so changes made while hidden take effect
 * at the next show. The registry maps ids to items and shares one backend among those it creates.
 * The hub and the registry guard their state with a mutex and release it before calling a handler
 * or the backend.
 */
#include "tray/status_item/status_item.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "shell/app.hpp"

namespace taloma::tray {

namespace {

// The negated test sends NaN to 0 along with zero and negatives. The upper bound is checked before
// the cast because converting an out-of-range double to an integer is undefined.
std::uint32_t clamp_pixels(double value) {
  const double rounded = std::round(value);  // half away from zero
  if (!(rounded > 0)) return 0;
  if (rounded >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(rounded);
}

}  // namespace

TrayItemBuilder tray_builder_defaults() {
  static std::atomic<std::uint32_t> counter{1};
  TrayItemBuilder builder;
  builder.id = std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  return builder;
}

// Flips y from a bottom-left to a top-left origin, then scales. With a display height of 900,
// scale 2 and a frame at y 870 of height 24, the top is (900 - 870 - 24) * 2 = 12 and the height
// 48. The mouse is a point, so no height is subtracted for it.
EventGeometry tray_event_geometry(const PointFrame& frame, double scale, double display_height, PhysicalPoint mouse) {
  EventGeometry g;
  g.rect.position = {frame.x * scale, (display_height - frame.y - frame.height) * scale};
  g.rect.size = {clamp_pixels(frame.width * scale), clamp_pixels(frame.height * scale)};
  g.position = {mouse.x * scale, (display_height - mouse.y) * scale};
  return g;
}

// A missing or empty menu (count 0) gives Highlight even when the button is enabled, as does any
// button other than left or right.
ClickOutcome tray_on_click(MouseButton button, bool menu_on_left_click, bool menu_on_right_click,
                           std::size_t menu_item_count) {
  const bool may_show = (button == MouseButton::Right && menu_on_right_click) ||
                        (button == MouseButton::Left && menu_on_left_click);
  return may_show && menu_item_count > 0 ? ClickOutcome::ShowMenu : ClickOutcome::Highlight;
}

// Fixes the height at 18 points and keeps the aspect ratio: 64x32 pixels become 36x18. Zero height
// returns early to avoid dividing by it.
PointSize tray_icon_point_size(const TrayItemIcon& icon) {
  if (icon.height == 0) return {0, 18};
  return {static_cast<double>(icon.width) * 18.0 / static_cast<double>(icon.height), 18};
}

// ---- event hub ----

bool TrayEventHub::set_handler(Handler handler) {
  // Succeeds at most once, and only before the first deliver, which also sets fixed_. After that,
  // a hub without a handler keeps queueing for try_receive.
  std::lock_guard lock(mutex_);
  if (fixed_ || handler_) return false;
  handler_ = std::move(handler);
  fixed_ = true;
  return true;
}

void TrayEventHub::deliver(const TrayItemEvent& event) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    fixed_ = true;
    if (!handler_) {
      queue_.push_back(event);
      return;
    }
    // Copied so that it runs unlocked: a handler that calls back into the hub would otherwise
    // deadlock on the mutex.
    handler = handler_;
  }
  handler(event);
}

std::optional<TrayItemEvent> TrayEventHub::try_receive() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  auto event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

std::size_t TrayEventHub::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

// ---- item ----

TrayItem::TrayItem(std::shared_ptr<StatusItemBackend> backend, TrayItemBuilder builder)
    : backend_(std::move(backend)), id_(std::move(builder.id)), attributes_(std::move(builder.attributes)) {}

TrayItem::~TrayItem() { remove(); }

core::Result<std::shared_ptr<TrayItem>> TrayItem::create(const shell::AppHandle& app,
                                                         std::shared_ptr<StatusItemBackend> backend,
                                                         TrayItemBuilder builder) {
  if (!app.is_main_thread()) return core::app_error("TRAY_ITEM_ERROR", "not on the main thread");
  std::shared_ptr<TrayItem> item(new TrayItem(std::move(backend), std::move(builder)));
  // On failure visible_ is still false, so destroying the item here does not call hide.
  if (auto shown = item->set_visible(true); !shown) return std::unexpected(std::move(shown.error()));
  return item;
}

void TrayItem::remove() {
  if (!visible_) return;
  backend_->hide(id_);
  visible_ = false;
}

core::Status TrayItem::set_icon(std::optional<TrayItemIcon> icon) {
  if (visible_) {
    if (auto st = backend_->set_icon(id_, icon, false); !st) return st;
  }
  attributes_.icon = std::move(icon);
  return {};
}

core::Status TrayItem::set_icon_with_as_template(std::optional<TrayItemIcon> icon, bool as_template) {
  if (visible_) {
    // The backend goes first: if it refuses the icon, the stored attributes stay as they were.
    if (auto st = backend_->set_icon(id_, icon, as_template); !st) return st;
  }
  attributes_.icon = std::move(icon);
  attributes_.icon_as_template = as_template;
  return {};
}

void TrayItem::set_icon_as_template(bool as_template) {
  if (visible_) backend_->set_icon_as_template(id_, as_template);
  attributes_.icon_as_template = as_template;
}

void TrayItem::set_tooltip(std::optional<std::string> tooltip) {
  if (visible_) backend_->set_tooltip(id_, tooltip);
  attributes_.tooltip = std::move(tooltip);
}

void TrayItem::set_title(std::optional<std::string> title) {
  if (visible_ && title) backend_->set_title(id_, *title);
  attributes_.title = std::move(title);
}

void TrayItem::set_menu(std::shared_ptr<shell::Menu> menu) {
  if (visible_) backend_->set_menu(id_, menu);
  attributes_.menu = std::move(menu);
}

core::Status TrayItem::set_visible(bool visible) {
  if (!visible) {
    remove();
    return {};
  }
  if (visible_) return {};
  if (auto st = backend_->show(id_, attributes_); !st) return st;
  visible_ = true;
  return {};
}

void TrayItem::set_show_menu_on_left_click(bool on) {
  if (visible_) backend_->set_menu_on_left_click(id_, on);
  attributes_.menu_on_left_click = on;
}

std::shared_ptr<shell::Menu> TrayItem::attached_menu() const { return visible_ ? attributes_.menu : nullptr; }

void TrayItem::notify_menu_changed() {
  if (visible_) backend_->menu_changed(id_);
}

// ---- registry ----

TrayRegistry::TrayRegistry(std::shared_ptr<StatusItemBackend> backend) : backend_(std::move(backend)) {}

core::Result<std::shared_ptr<TrayItem>> TrayRegistry::create(const shell::AppHandle& app, TrayItemBuilder builder) {
  {
    std::lock_guard lock(mutex_);
    if (items_.count(builder.id)) return core::app_error("TRAY_ITEM_ERROR", "a tray item with this id exists");
  }
  // Copied now because the builder is moved from on the next line.
  const std::string id = builder.id;
  auto item = TrayItem::create(app, backend_, std::move(builder));
  if (!item) return item;
  std::lock_guard lock(mutex_);
  items_[id] = *item;
  return item;
}

std::shared_ptr<TrayItem> TrayRegistry::find(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second;
}

std::shared_ptr<TrayItem> TrayRegistry::remove(const std::string& id) {
  std::shared_ptr<TrayItem> item;
  {
    std::lock_guard lock(mutex_);
    auto it = items_.find(id);
    if (it == items_.end()) return nullptr;
    // Taken out of the map under the lock but hidden after it is released. Other holders of the
    // pointer keep a valid, hidden item that find no longer returns.
    item = std::move(it->second);
    items_.erase(it);
  }
  item->remove();
  return item;
}

std::shared_ptr<TrayRegistry> tray_registry(const shell::AppHandle& app) { return app.try_state<TrayRegistry>(); }

std::shared_ptr<TrayItem> tray_by_id(const shell::AppHandle& app, const std::string& id) {
  auto registry = tray_registry(app);
  return registry ? registry->find(id) : nullptr;
}

}  // namespace taloma::tray
