#pragma once

// A status item backend that draws nothing: it keeps what each item shows and a log of the calls,
// for the headless shell and for tests. Failures can be scripted per operation.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tray/status_item/status_item.hpp"

namespace taloma::tray {

class RecordingStatusItemBackend : public StatusItemBackend {
 public:
  struct Shown {
    bool visible = false;
    TrayItemAttributes attributes;  // as last drawn
    std::string title;              // the title on the button
    int menu_changes = 0;
  };

  core::Status show(const std::string& id, const TrayItemAttributes& attributes) override;
  void hide(const std::string& id) override;
  core::Status set_icon(const std::string& id, const std::optional<TrayItemIcon>& icon, bool as_template) override;
  void set_icon_as_template(const std::string& id, bool as_template) override;
  void set_tooltip(const std::string& id, const std::optional<std::string>& tooltip) override;
  void set_title(const std::string& id, const std::string& title) override;
  void set_menu(const std::string& id, std::shared_ptr<shell::Menu> menu) override;
  void set_menu_on_left_click(const std::string& id, bool on) override;
  void menu_changed(const std::string& id) override;
  // A visible item counts as on a panel unless set_unreachable(true) says there is none.
  bool reachable(const std::string& id) const override;
  void set_unreachable(bool unreachable);

  // Makes "show" or "set_icon" fail with `message` until cleared.
  void fail(const std::string& operation, std::string message);
  void clear_failures();

  Shown shown(const std::string& id) const;
  // "show", "hide", "set_icon", "set_icon_as_template", "set_tooltip", "set_title", "set_menu",
  // "set_menu_on_left_click", "menu_changed", in call order.
  std::vector<std::string> calls() const;
  void clear_calls();

 private:
  core::Status failure(const std::string& operation) const;

  mutable std::mutex mutex_;
  std::map<std::string, Shown> items_;
  std::vector<std::string> calls_;
  std::map<std::string, std::string> failures_;
  bool unreachable_ = false;
};

}  // namespace taloma::tray
