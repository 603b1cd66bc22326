#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/context.hpp"
#include "shell/types.hpp"

namespace taloma::shell {

namespace detail {
class Core;
struct WindowEntry;
}  // namespace detail

class AppHandle;

// Handle of one window instance. Cheap to copy and usable from any thread: every operation is
// carried to the main thread (at once when already there) and waits for its answer. Once the
// window is destroyed every operation fails with "window `<label>` is gone"; a window created
// later under the same label is a different instance.
class Window {
 public:
  Window() = default;

  const std::string& label() const { return label_; }
  bool is_valid() const;  // the instance still exists
  AppHandle app() const;
  // The configuration the window was created from (valid while this handle lives).
  const WindowConfig& config() const;

  Status show() const;
  Status hide() const;
  Status set_focus() const;
  Status minimize() const;
  Status unminimize() const;
  Status maximize() const;
  Status unmaximize() const;
  // Asks the window to close as its close button does: CloseRequested, then Destroyed.
  Status close() const;
  // Destroys the window without a close request (Destroyed only).
  Status destroy() const;

  Result<bool> is_maximized() const;
  Result<bool> is_minimized() const;
  Result<bool> is_fullscreen() const;
  Result<bool> is_visible() const;
  Result<bool> is_focused() const;
  Result<std::string> title() const;

  Result<PhysicalSize> inner_size() const;
  Result<PhysicalSize> outer_size() const;
  Result<PhysicalPosition> outer_position() const;
  Result<double> scale_factor() const;
  // The monitor the window is on; none when the system names none.
  Result<std::optional<Monitor>> current_monitor() const;

  Status set_size(LogicalSize size) const;
  // none removes the bound.
  Status set_min_size(std::optional<LogicalSize> size) const;
  Status set_position(PhysicalPosition position) const;
  Status center() const;
  Status set_skip_taskbar(bool skip) const;
  // Starts a window move with the pointer (the drag region's press).
  Status start_dragging() const;

  // Evaluates script in the window's page (does not wait for the page).
  Status eval(std::string script) const;
  // Emits an event to the listeners of this window only.
  Status emit(std::string_view event, const nlohmann::json& payload) const;

  bool operator==(const Window& other) const { return entry_.lock() == other.entry_.lock(); }

 private:
  friend class detail::Core;
  Window(std::weak_ptr<detail::Core> core, std::weak_ptr<detail::WindowEntry> entry, std::string label,
         std::shared_ptr<const WindowConfig> config);
  std::weak_ptr<detail::Core> core_;
  std::shared_ptr<const WindowConfig> config_;
  std::weak_ptr<detail::WindowEntry> entry_;
  std::string label_;
};

}  // namespace taloma::shell
