#pragma once

// The shell without a display: in-memory windows that tests drive and inspect. The event loop
// runs on whichever thread calls App::run (tests usually give it a thread of its own); every
// control below is thread-safe and waits for the main thread where it needs an answer.

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "shell/backend.hpp"

namespace taloma::shell::headless {

struct WindowState {
  std::string label;
  WindowConfig config;
  std::string title;
  PhysicalSize inner;
  PhysicalPosition position;
  std::optional<LogicalSize> min_size;
  bool visible = false;
  bool maximized = false;
  bool minimized = false;
  bool fullscreen = false;
  bool focused = false;
  bool skip_taskbar = false;
  int drag_starts = 0;
  std::vector<std::string> initialization_scripts;
  std::vector<std::string> evaluated_scripts;
  std::vector<EventDelivery> deliveries;
};

class HeadlessBackend : public Backend {
 public:
  HeadlessBackend();
  ~HeadlessBackend() override;

  // ---- test controls ----

  // Blocks until the loop has started and the setup hook has run (or the timeout passed).
  bool wait_until_running(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool running() const;

  // A page call from the window `label`, as the page's internals would make it. Waits for the
  // answer (a generous time-out gives the rejection "timed out").
  InvokeOutcome invoke(const std::string& label, const std::string& command, nlohmann::json args,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::future<InvokeOutcome> invoke_async(const std::string& label, const std::string& command, InvokeBody body,
                                          bool trusted_origin = true);

  // Run events and user actions.
  void request_exit_by_system();
  void reopen();
  void menu_event(const std::string& id);
  // The user presses the close button / moves / resizes / focuses the window.
  void user_close(const std::string& label);
  void user_move(const std::string& label, PhysicalPosition position);
  void user_resize(const std::string& label, PhysicalSize size);
  void user_focus(const std::string& label, bool focused);
  void scale_factor_change(const std::string& label, double scale);
  void page_reload(const std::string& label);

  // Environment of the windows.
  void set_monitors(std::vector<Monitor> monitors);
  // Added to the inner size to make the outer size.
  void set_frame(PhysicalSize frame);
  // Makes the named operation of the window fail with `message` ("is_maximized", "show",
  // "current_monitor", "close", ...) until cleared.
  void fail(const std::string& label, const std::string& operation, const std::string& message);
  void clear_failures();

  // Inspection.
  std::optional<WindowState> window_state(const std::string& label) const;
  std::vector<std::string> window_labels() const;
  std::optional<Menu> menu() const;

  // ---- Backend ----
  Status init(BackendHost& host) override;
  int run() override;
  void wake() override;
  void quit(int code) override;
  Result<std::unique_ptr<WindowImpl>> create_window(const WindowConfig& config,
                                                    const std::vector<std::string>& scripts) override;
  std::vector<Monitor> monitors() override;
  void set_menu(const Menu& menu) override;

  struct Shared;

 private:
  void post_to_loop(std::function<void()> fn);
  std::shared_ptr<Shared> shared_;
};

std::shared_ptr<HeadlessBackend> make_backend();

}  // namespace taloma::shell::headless
