#pragma once

// The application's one window, "main": bringing it forward, re-creating it after a close,
// keeping it inside its monitor, and the shell's window events. Closing the window leaves the
// application running in the status bar, or ends it in order when no panel shows the status item.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/app_error.hpp"
#include "shell/app.hpp"
#include "shell/types.hpp"
#include "shell/window.hpp"

namespace taloma::window {

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
// Lets the page tell a window re-created after a close from the first window of the run.
inline constexpr std::string_view TRAY_RESTORE_SCRIPT = "window.__TALOMA_TRAY_RESTORE__ = true;";
inline constexpr std::string_view kMaximizeChangeEvent = "window:onMaximizeChange";

// Logical pixels kept free around the window, in total rather than per side.
inline constexpr double WINDOW_FIT_MARGIN = 24.0;
inline constexpr double MIN_FIT_SCALE_FACTOR = 0.01;
inline constexpr shell::LogicalSize DEFAULT_MAIN_WINDOW_MIN_SIZE{320.0, 580.0};
inline constexpr double kMinFitBound = 1.0;
inline constexpr double kShrinkThreshold = 1.0;
inline constexpr std::uint64_t WINDOW_FIT_DEBOUNCE_MS = 350;

// What a fit knows about the window and its monitor; sizes in physical pixels.
struct FitInput {
  double scale_factor = 1.0;
  shell::PhysicalSize inner;
  shell::PhysicalSize outer;
  shell::PhysicalSize work_area;
  std::optional<double> config_min_width;
  std::optional<double> config_min_height;
};

// What a fit changes, in logical pixels: the minimum size always, the size (followed by a
// re-centring) only when the window is at least one pixel too large.
struct FitPlan {
  shell::LogicalSize min_size;
  std::optional<shell::LogicalSize> new_size;
  bool operator==(const FitPlan&) const = default;
};

FitPlan plan_main_window_fit(const FitInput& input);

// Shows, unminimizes and focuses the window and shows the dock icon; when the window is gone,
// starts one re-creation on the async runtime. Never fails; callable from any thread.
void restore_main_window(const shell::AppHandle& app);

// The re-creation task: builds the window hidden with TRAY_RESTORE_SCRIPT and fits it. Its
// failures are logged; it always clears `main_window_creating` at its end.
void create_main_window(const shell::AppHandle& app);

// Keeps the window inside its monitor's work area less the margin. A failed query ends it, a
// failed change is ignored; a maximized or fullscreen window is left alone.
void fit_main_window_to_monitor(const shell::Window& window);

// The shell's window-event handler for every window (main thread).
void handle_main_window_event(const shell::Window& window, const shell::WindowEvent& event);
// The entry registered with the shell; forwards only.
void on_window_event(const shell::Window& window, const shell::WindowEvent& event);

// The debounce timer's task: sleeps until the deadline of the last move or scale change (later
// ones push it back), then fits the window. Started by the first move of a burst only.
void debounced_fit_main_window(const shell::AppHandle& app);

// Emits "window:onMaximizeChange" {"isMaximized"} to every listener; nothing when the query fails.
void emit_maximize_change(const shell::Window& window);

// WINDOW_CONTROL_FAILED with the shell's text as the message.
core::AppError window_control_error(const shell::ShellError& error);

// Closes the window as its close button does, marking the exit that follows as one to refuse
// (unless the close finds no panel showing the status item: then that exit goes on in order).
core::Status close_main_window(const shell::Window& window);

}  // namespace taloma::window
