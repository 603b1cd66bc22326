#include "tray/status_item/recording_backend.hpp"

namespace taloma::tray {

core::Status RecordingStatusItemBackend::failure(const std::string& operation) const {
  auto it = failures_.find(operation);
  if (it == failures_.end()) return {};
  return core::app_error("TRAY_ITEM_ERROR", it->second);
}

core::Status RecordingStatusItemBackend::show(const std::string& id, const TrayItemAttributes& attributes) {
  std::lock_guard lock(mutex_);
  calls_.push_back("show");
  if (auto st = failure("show"); !st) return st;
  auto& item = items_[id];
  item.visible = true;
  item.attributes = attributes;
  item.title = attributes.title.value_or("");
  return {};
}

void RecordingStatusItemBackend::hide(const std::string& id) {
  std::lock_guard lock(mutex_);
  calls_.push_back("hide");
  items_[id].visible = false;
}

core::Status RecordingStatusItemBackend::set_icon(const std::string& id, const std::optional<TrayItemIcon>& icon,
                                                  bool as_template) {
  std::lock_guard lock(mutex_);
  calls_.push_back("set_icon");
  if (auto st = failure("set_icon"); !st) return st;
  auto& item = items_[id];
  item.attributes.icon = icon;
  item.attributes.icon_as_template = as_template;
  return {};
}

void RecordingStatusItemBackend::set_icon_as_template(const std::string& id, bool as_template) {
  std::lock_guard lock(mutex_);
  calls_.push_back("set_icon_as_template");
  items_[id].attributes.icon_as_template = as_template;
}

void RecordingStatusItemBackend::set_tooltip(const std::string& id, const std::optional<std::string>& tooltip) {
  std::lock_guard lock(mutex_);
  calls_.push_back("set_tooltip");
  items_[id].attributes.tooltip = tooltip;
}

void RecordingStatusItemBackend::set_title(const std::string& id, const std::string& title) {
  std::lock_guard lock(mutex_);
  calls_.push_back("set_title");
  items_[id].title = title;
  items_[id].attributes.title = title;
}

void RecordingStatusItemBackend::set_menu(const std::string& id, std::shared_ptr<shell::Menu> menu) {
  std::lock_guard lock(mutex_);
  calls_.push_back("set_menu");
  items_[id].attributes.menu = std::move(menu);
}

void RecordingStatusItemBackend::set_menu_on_left_click(const std::string& id, bool on) {
  std::lock_guard lock(mutex_);
  calls_.push_back("set_menu_on_left_click");
  items_[id].attributes.menu_on_left_click = on;
}

void RecordingStatusItemBackend::menu_changed(const std::string& id) {
  std::lock_guard lock(mutex_);
  calls_.push_back("menu_changed");
  ++items_[id].menu_changes;
}

bool RecordingStatusItemBackend::reachable(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(id);
  return it != items_.end() && it->second.visible && !unreachable_;
}

void RecordingStatusItemBackend::set_unreachable(bool unreachable) {
  std::lock_guard lock(mutex_);
  unreachable_ = unreachable;
}

void RecordingStatusItemBackend::fail(const std::string& operation, std::string message) {
  std::lock_guard lock(mutex_);
  failures_[operation] = std::move(message);
}

void RecordingStatusItemBackend::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

RecordingStatusItemBackend::Shown RecordingStatusItemBackend::shown(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(id);
  return it == items_.end() ? Shown{} : it->second;
}

std::vector<std::string> RecordingStatusItemBackend::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void RecordingStatusItemBackend::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

}  // namespace taloma::tray
