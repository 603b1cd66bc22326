#pragma once

// The hooks a platform backend implements. Application code does not use this header; it picks
// a backend (gtk::make_backend(), headless::make_backend()) and hands it to the Builder.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/context.hpp"
#include "shell/types.hpp"

namespace taloma::shell {

// One event for one listener of a page: the handler (a callback id of the page) gets
// {event, id: event_id, payload}.
struct EventDelivery {
  std::string event;
  std::uint64_t event_id = 0;
  std::uint64_t handler = 0;
  std::string payload_json;
};

// What a backend reports back to the shell. Every call comes on the main thread.
class BackendHost {
 public:
  virtual ~BackendHost() = default;
  virtual const Context& context() const = 0;
  // Run queued main-thread work: all of it, or at most `max_jobs` jobs.
  virtual void drain_main_queue(std::size_t max_jobs = SIZE_MAX) = 0;
  virtual void on_loop_started() = 0;
  virtual void on_window_event(const std::string& label, const WindowEvent& event) = 0;
  // A page call. `trusted_origin` is false when the page is not from the application's origin.
  virtual void on_page_call(const std::string& label, bool trusted_origin, std::string command, InvokeBody body,
                            InvokeResolver resolver) = 0;
  // The page of a window starts a new document: its listeners are gone.
  virtual void on_page_load_started(const std::string& label) = 0;
  // The shell asks to end (signal, session end) with no code of its own.
  virtual void on_exit_requested_by_system() = 0;
  virtual void on_reopen() = 0;
  virtual void on_menu_event(const std::string& id) = 0;
};

// One native window. Called only on the main thread.
class WindowImpl {
 public:
  virtual ~WindowImpl() = default;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status set_focus() = 0;
  virtual Status minimize() = 0;
  virtual Status unminimize() = 0;
  virtual Status maximize() = 0;
  virtual Status unmaximize() = 0;
  // Begins a close as the close button does: the backend reports CloseRequested and then
  // Destroyed through the host.
  virtual Status close() = 0;
  // Ends the window; the backend reports Destroyed.
  virtual Status destroy() = 0;
  virtual Result<bool> is_maximized() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_fullscreen() = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_focused() = 0;
  virtual Result<std::string> title() = 0;
  virtual Result<PhysicalSize> inner_size() = 0;
  virtual Result<PhysicalSize> outer_size() = 0;
  virtual Result<PhysicalPosition> outer_position() = 0;
  virtual Result<double> scale_factor() = 0;
  virtual Result<std::optional<Monitor>> current_monitor() = 0;
  virtual Status set_size(LogicalSize size) = 0;
  virtual Status set_min_size(std::optional<LogicalSize> size) = 0;
  virtual Status set_position(PhysicalPosition position) = 0;
  virtual Status center() = 0;
  virtual Status set_skip_taskbar(bool skip) = 0;
  virtual Status start_dragging() = 0;
  virtual Status eval(const std::string& script) = 0;
  // Hands events to the page's handlers (GTK: one evaluated script).
  virtual Status deliver(const std::vector<EventDelivery>& deliveries) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Called once by Builder::build, on the building thread.
  virtual Status init(BackendHost& host) = 0;
  // Runs the loop on this thread until quit(); calls host.on_loop_started() first.
  virtual int run() = 0;
  // Thread-safe: main-thread work is queued; make the loop call host.drain_main_queue() soon.
  virtual void wake() = 0;
  // Main thread: end the loop; run() returns `code`.
  virtual void quit(int code) = 0;
  // Main thread. `scripts` are the initialization scripts in order (shell internals first).
  virtual Result<std::unique_ptr<WindowImpl>> create_window(const WindowConfig& config,
                                                            const std::vector<std::string>& scripts) = 0;
  virtual std::vector<Monitor> monitors() = 0;
  virtual void set_menu(const Menu&) {}
};

}  // namespace taloma::shell
