/*
 * Carries calls on a Window handle over to the platform window behind it. The handle holds only
 * weak references to the core and to its window entry, so an operation first locks the core and
 * fails with "the application is gone" when that is no longer possible. Most operations then go
 * through the core's with_window, which finds the WindowImpl by entry and label and hands back the
 * result. Two macros write the operations without arguments, window_status serves those with
 * arguments, and eval and emit take their own paths through the core.
 */
#include "shell/window.hpp"

#include "shell/app.hpp"
#include "shell/core.hpp"

namespace taloma::shell {

Window::Window(std::weak_ptr<detail::Core> core, std::weak_ptr<detail::WindowEntry> entry, std::string label,
               std::shared_ptr<const WindowConfig> config)
    : core_(std::move(core)), config_(std::move(config)), entry_(std::move(entry)), label_(std::move(label)) {}

namespace {
// Lets config() return a reference even for a default-constructed handle, which has no
// configuration. The static lives until the program ends, so that reference does not dangle.
const WindowConfig& empty_config() {
  static const WindowConfig c;
  return c;
}
}  // namespace

// Looks the label up again and compares entries rather than labels, so a later window under the
// same label does not make an old handle valid.
bool Window::is_valid() const {
  auto core = core_.lock();
  if (!core) return false;
  return core->get_window(label_) == *this;
}

AppHandle Window::app() const { return AppHandle(core_); }
const WindowConfig& Window::config() const { return config_ ? *config_ : empty_config(); }

// For operations that return a value. The call argument is pasted into the lambda and names its
// parameter, so that parameter has to stay w. A type with a bare comma in it would be split into
// two macro arguments.
#define TALOMA_WINDOW_OP(R, name, call)                                                         \
  Result<R> Window::name() const {                                                              \
    auto core = core_.lock();                                                                   \
    if (!core) return shell_error("the application is gone");                                   \
    return core->with_window<R>(entry_, label_, [&](WindowImpl& w) -> Result<R> { return call; }); \
  }

// For operations that return only a Status. The result travels through with_window as a
// Result<bool> whose true merely marks success and is dropped; an error keeps its text on the way
// out.
#define TALOMA_WINDOW_STATUS(name, call)                                                            \
  Status Window::name() const {                                                                     \
    auto core = core_.lock();                                                                       \
    if (!core) return shell_error("the application is gone");                                       \
    auto r = core->with_window<bool>(entry_, label_, [&](WindowImpl& w) -> Result<bool> {           \
      auto st = call;                                                                               \
      if (!st) return std::unexpected(st.error());                                                  \
      return true;                                                                                  \
    });                                                                                             \
    if (!r) return std::unexpected(r.error());                                                      \
    return {};                                                                                      \
  }

TALOMA_WINDOW_STATUS(show, w.show())
TALOMA_WINDOW_STATUS(hide, w.hide())
TALOMA_WINDOW_STATUS(set_focus, w.set_focus())
TALOMA_WINDOW_STATUS(minimize, w.minimize())
TALOMA_WINDOW_STATUS(unminimize, w.unminimize())
TALOMA_WINDOW_STATUS(maximize, w.maximize())
TALOMA_WINDOW_STATUS(unmaximize, w.unmaximize())
TALOMA_WINDOW_STATUS(close, w.close())
TALOMA_WINDOW_STATUS(destroy, w.destroy())
TALOMA_WINDOW_STATUS(center, w.center())
TALOMA_WINDOW_STATUS(start_dragging, w.start_dragging())

TALOMA_WINDOW_OP(bool, is_maximized, w.is_maximized())
TALOMA_WINDOW_OP(bool, is_minimized, w.is_minimized())
TALOMA_WINDOW_OP(bool, is_fullscreen, w.is_fullscreen())
TALOMA_WINDOW_OP(bool, is_visible, w.is_visible())
TALOMA_WINDOW_OP(bool, is_focused, w.is_focused())
TALOMA_WINDOW_OP(std::string, title, w.title())
TALOMA_WINDOW_OP(PhysicalSize, inner_size, w.inner_size())
TALOMA_WINDOW_OP(PhysicalSize, outer_size, w.outer_size())
TALOMA_WINDOW_OP(PhysicalPosition, outer_position, w.outer_position())
TALOMA_WINDOW_OP(double, scale_factor, w.scale_factor())
TALOMA_WINDOW_OP(std::optional<Monitor>, current_monitor, w.current_monitor())

#undef TALOMA_WINDOW_OP
#undef TALOMA_WINDOW_STATUS

namespace {
// The same path as TALOMA_WINDOW_STATUS, for calls that carry arguments. The setters below capture
// their arguments by reference, which relies on with_window having finished with the lambda when
// it returns.
template <class F>
Status window_status(const std::weak_ptr<detail::Core>& weak_core, const std::weak_ptr<detail::WindowEntry>& entry,
                     const std::string& label, F&& call) {
  auto core = weak_core.lock();
  if (!core) return shell_error("the application is gone");
  auto r = core->with_window<bool>(entry, label, [&](WindowImpl& w) -> Result<bool> {
    auto st = call(w);
    if (!st) return std::unexpected(st.error());
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return {};
}
}  // namespace

Status Window::set_size(LogicalSize size) const {
  return window_status(core_, entry_, label_, [&](WindowImpl& w) { return w.set_size(size); });
}
Status Window::set_min_size(std::optional<LogicalSize> size) const {
  return window_status(core_, entry_, label_, [&](WindowImpl& w) { return w.set_min_size(size); });
}
Status Window::set_position(PhysicalPosition position) const {
  return window_status(core_, entry_, label_, [&](WindowImpl& w) { return w.set_position(position); });
}
Status Window::set_skip_taskbar(bool skip) const {
  return window_status(core_, entry_, label_, [&](WindowImpl& w) { return w.set_skip_taskbar(skip); });
}
// The returned status is that of post alone: a script that fails, or a window that is gone when
// the task runs, is not reported.
Status Window::eval(std::string script) const {
  auto core = core_.lock();
  if (!core) return shell_error("the application is gone");
  // The task may outlive this handle, so it takes its own weak reference instead of this, and does
  // not keep the entry alive while it waits.
  std::weak_ptr<detail::WindowEntry> weak = entry_;
  return core->post([weak, script = std::move(script)] {
    auto e = weak.lock();
    // An entry can still be held elsewhere after its window ended, so a successful lock is not
    // enough: alive and impl are tested too.
    if (e && e->alive && e->impl) (void)e->impl->eval(script);
  });
}
// Addresses the window by label, without with_window, so the outcome is whatever the core's emit
// reports.
Status Window::emit(std::string_view event, const nlohmann::json& payload) const {
  auto core = core_.lock();
  if (!core) return shell_error("the application is gone");
  return core->emit(label_, event, payload);
}

}  // namespace taloma::shell
