/*
 * Builds a menu model with a single Edit submenu. Its Copy and Paste entries carry only a kind,
 * and no path here returns an error.
 */
#include "tray/app_menu.hpp"

namespace taloma::tray {

shell::Result<shell::Menu> build_app_menu(const shell::AppHandle&) {
  shell::MenuItem edit;
  edit.kind = shell::MenuItemKind::Submenu;
  edit.text = "Edit";
  for (auto kind : {shell::MenuItemKind::Copy, shell::MenuItemKind::Paste}) {
    shell::MenuItem entry;
    entry.kind = kind;
    edit.submenu.push_back(std::move(entry));
  }
  shell::Menu menu;
  menu.items.push_back(std::move(edit));
  return menu;
}

}  // namespace taloma::tray
