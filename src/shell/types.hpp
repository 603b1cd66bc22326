#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.hpp"

namespace taloma::shell {

// The shell's own failure: a text that callers turn into their own errors
// (for example WINDOW_CONTROL_FAILED with this text as the message).
struct ShellError {
  std::string message;
  bool operator==(const ShellError&) const = default;
};

template <class T>
using Result = core::Expected<T, ShellError>;
using Status = Result<void>;

inline std::unexpected<ShellError> shell_error(std::string message) {
  return std::unexpected(ShellError{std::move(message)});
}

// Physical pixels are device pixels; logical = physical / scale factor.
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};
struct PhysicalRect {
  PhysicalPosition position;
  PhysicalSize size;
  bool operator==(const PhysicalRect&) const = default;
};

struct Monitor {
  std::optional<std::string> name;
  PhysicalPosition position;
  PhysicalSize size;
  // The usable part of the monitor (without panels and docks).
  PhysicalRect work_area;
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

struct WindowEvent {
  enum class Kind { Resized, Moved, CloseRequested, Destroyed, Focused, ScaleFactorChanged, ThemeChanged };
  Kind kind = Kind::Resized;
  PhysicalSize size;          // Resized; ScaleFactorChanged: the new inner size
  PhysicalPosition position;  // Moved
  bool focused = false;       // Focused
  double scale_factor = 1.0;  // ScaleFactorChanged
};

// Application-level events given to the run-event handler of App::run, on the main thread.
struct RunEvent {
  enum class Kind {
    Ready,          // the event loop runs; configured windows exist, the setup hook has run
    ExitRequested,  // the exit may be refused with prevent_exit()
    Exit,           // the loop is about to end; nothing can be refused any more
    Reopen,         // the application was activated again while running (dock click on macOS)
  };
  Kind kind = Kind::Ready;
  // ExitRequested: the code asked for by AppHandle::exit; none when the shell asks by itself
  // (its last window is gone, or the session/signal asks the application to end).
  std::optional<int> exit_code;
  // Reopen: whether any window is visible.
  bool has_visible_windows = false;

  void prevent_exit() { exit_prevented = true; }
  bool exit_prevented = false;
};

// The application menu / tray menu model. The platform draws it; menu events come back by id.
enum class MenuItemKind { Plain, Check, Submenu, Separator, Copy, Paste };

// A system symbol image shown beside an item's text, with the text assistive technology reads.
struct MenuSymbol {
  std::string name;
  std::string accessibility;
  bool operator==(const MenuSymbol&) const = default;
};

struct MenuItem {
  MenuItemKind kind = MenuItemKind::Plain;
  std::string id;  // empty until assign_menu_ids gives one
  std::string text;
  bool enabled = true;
  bool checked = false;  // check items only
  std::optional<MenuSymbol> symbol;
  std::vector<MenuItem> submenu;  // submenu items only
  bool operator==(const MenuItem&) const = default;
};
struct Menu {
  std::vector<MenuItem> items;
  bool operator==(const Menu&) const = default;
};

// Gives every item without an id a process-unique one ("menu-item-{n}"), submenus included.
inline void assign_menu_ids(std::vector<MenuItem>& items) {
  static std::atomic<std::uint64_t> next{1};
  for (auto& item : items) {
    if (item.id.empty()) item.id = "menu-item-" + std::to_string(next.fetch_add(1));
    assign_menu_ids(item.submenu);
  }
}
inline void assign_menu_ids(Menu& menu) { assign_menu_ids(menu.items); }

struct MenuEvent {
  std::string id;
};

}  // namespace taloma::shell
