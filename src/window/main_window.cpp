#include "window/main_window.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "rt/task.hpp"
#include "state/bridge_state.hpp"

namespace taloma::window {
namespace {

std::shared_ptr<state::BridgeState> bridge_state(const shell::AppHandle& app) {
  return app.try_state<state::BridgeState>();
}

// A copy of the configuration entry "main"; none when there is none or the application is gone.
std::optional<shell::WindowConfig> main_window_config(const shell::AppHandle& app) {
  if (!app) return std::nullopt;
  try {
    if (const auto* config = app.context().window_config(MAIN_WINDOW_LABEL)) return *config;
  } catch (const std::logic_error&) {
    // The application ended between the check and the look-up.
  }
  return std::nullopt;
}

bool answers_yes(const shell::Result<bool>& answer) { return answer.has_value() && *answer; }

}  // namespace

FitPlan plan_main_window_fit(const FitInput& in) {
  const double s = std::max(in.scale_factor, MIN_FIT_SCALE_FACTOR);
  const double inner_w = in.inner.width / s;
  const double inner_h = in.inner.height / s;
  const double frame_w = std::max(in.outer.width / s - inner_w, 0.0);
  const double frame_h = std::max(in.outer.height / s - inner_h, 0.0);
  const double max_w = std::max(in.work_area.width / s - WINDOW_FIT_MARGIN - frame_w, kMinFitBound);
  const double max_h = std::max(in.work_area.height / s - WINDOW_FIT_MARGIN - frame_h, kMinFitBound);
  const double min_w = in.config_min_width.value_or(DEFAULT_MAIN_WINDOW_MIN_SIZE.width);
  const double min_h = in.config_min_height.value_or(DEFAULT_MAIN_WINDOW_MIN_SIZE.height);

  FitPlan plan;
  plan.min_size = shell::LogicalSize{std::min(min_w, max_w), std::min(min_h, max_h)};
  const double new_w = std::min(inner_w, max_w);
  const double new_h = std::min(inner_h, max_h);
  if (inner_w - new_w >= kShrinkThreshold || inner_h - new_h >= kShrinkThreshold) {
    plan.new_size = shell::LogicalSize{new_w, new_h};
  }
  return plan;
}

void fit_main_window_to_monitor(const shell::Window& window) {
  // A maximized or fullscreen window belongs to the window system; a failed query counts as no.
  if (answers_yes(window.is_maximized())) return;
  if (answers_yes(window.is_fullscreen())) return;

  auto monitor = window.current_monitor();
  if (!monitor || !*monitor) return;
  auto inner = window.inner_size();
  if (!inner) return;
  auto outer = window.outer_size();
  if (!outer) return;

  FitInput in;
  in.scale_factor = (*monitor)->scale_factor;
  in.inner = *inner;
  in.outer = *outer;
  in.work_area = (*monitor)->work_area.size;
  if (auto config = main_window_config(window.app())) {
    in.config_min_width = config->min_width;
    in.config_min_height = config->min_height;
  }
  const FitPlan plan = plan_main_window_fit(in);

  (void)window.set_min_size(plan.min_size);
  if (plan.new_size) {
    (void)window.set_size(*plan.new_size);
    (void)window.center();
  }
}

void restore_main_window(const shell::AppHandle& app) {
  if (!app) return;
  if (auto window = app.get_window(MAIN_WINDOW_LABEL)) {
    // Each step is worth trying even when the one before failed.
    if (answers_yes(window->is_minimized())) (void)window->unminimize();
    fit_main_window_to_monitor(*window);
    (void)window->show();
    (void)window->set_focus();
    (void)app.set_dock_visibility(true);
    return;
  }
  auto state = bridge_state(app);
  // One re-creation at a time; requests meanwhile do nothing.
  if (state && state->main_window_creating.exchange(true)) return;
  rt::spawn([app] { create_main_window(app); }, "create_main_window");
}

void create_main_window(const shell::AppHandle& app) {
  auto state = bridge_state(app);
  std::optional<core::AppError> failure;
  if (app && !app.get_window(MAIN_WINDOW_LABEL)) {
    if (auto config = main_window_config(app); !config) {
      failure = core::make_app_error("MAIN_WINDOW_CONFIG_NOT_FOUND", "Failed to find main window configuration",
                                     nlohmann::json{{"label", std::string(MAIN_WINDOW_LABEL)}});
    } else if (auto window = app.create_window(*config, {std::string(TRAY_RESTORE_SCRIPT)}); !window) {
      failure = core::make_app_error("MAIN_WINDOW_CREATE_FAILED", "Failed to create main window",
                                     nlohmann::json{{"reason", window.error().message}});
    } else {
      // Stays hidden: the page asks for it to be revealed once it has loaded.
      fit_main_window_to_monitor(*window);
    }
  }
  if (failure) {
    log::warn(log::module_target("window"), "[window] Failed to recreate main window: {}",
              core::debug_string(*failure));
  }
  if (state) state->main_window_creating.store(false);
}

void handle_main_window_event(const shell::Window& window, const shell::WindowEvent& event) {
  using Kind = shell::WindowEvent::Kind;
  const bool is_main = window.label() == MAIN_WINDOW_LABEL;
  const shell::AppHandle app = window.app();
  switch (event.kind) {
    case Kind::Resized:
      emit_maximize_change(window);
      break;
    case Kind::Moved:
    case Kind::ScaleFactorChanged: {
      if (!is_main) break;
      auto state = bridge_state(app);
      if (!state) break;
      // One timer for a whole drag: a move while it sleeps only pushes its deadline back.
      state->main_window_fit.deadline_ms.store(rt::clock().monotonic_ms() + WINDOW_FIT_DEBOUNCE_MS);
      state->window_move_generation.fetch_add(1);
      if (!state->main_window_fit.pending.exchange(true)) {
        rt::spawn([app] { debounced_fit_main_window(app); }, "debounced_fit_main_window");
      }
      break;
    }
    case Kind::CloseRequested: {
      if (!is_main) break;
      auto state = bridge_state(app);
      if (!state || state->quitting.load()) break;
      // The shell's exit request for its last window is refused once: the application stays
      // in the status bar. The close itself goes on. With no status item on a panel there would
      // be no way back (and a system proxy left on with no control): the exit request that
      // follows then runs the orderly exit, as a quit from the tray does.
      state->suppress_next_exit.store(state->links().status_item_reachable());
      (void)app.set_dock_visibility(false);
      break;
    }
    case Kind::Destroyed:
      (void)app.set_dock_visibility(false);
      break;
    case Kind::Focused:
    case Kind::ThemeChanged:
      break;
  }
}

void on_window_event(const shell::Window& window, const shell::WindowEvent& event) {
  handle_main_window_event(window, event);
}

void debounced_fit_main_window(const shell::AppHandle& app) {
  auto state = bridge_state(app);
  if (!state) return;
  auto& timer = state->main_window_fit;
  for (;;) {
    const std::uint64_t seen = state->window_move_generation.load();
    const std::uint64_t now = rt::clock().monotonic_ms();
    const std::uint64_t deadline = timer.deadline_ms.load();
    if (now < deadline) {
      if (!rt::sleep_ms(deadline - now)) {
        timer.pending.store(false);
        return;
      }
      continue;
    }
    timer.pending.store(false);
    // A move that came after the deadline was read found the timer still pending and started
    // none: this one carries on for it, unless another has started meanwhile.
    if (state->window_move_generation.load() != seen) {
      if (timer.pending.exchange(true)) return;
      continue;
    }
    if (auto window = app.get_window(MAIN_WINDOW_LABEL)) fit_main_window_to_monitor(*window);
    return;
  }
}

void emit_maximize_change(const shell::Window& window) {
  auto maximized = window.is_maximized();
  if (!maximized) return;
  (void)window.app().emit(kMaximizeChangeEvent, nlohmann::json{{"isMaximized", *maximized}});
}

core::AppError window_control_error(const shell::ShellError& error) {
  return core::make_app_error("WINDOW_CONTROL_FAILED", error.message);
}

core::Status close_main_window(const shell::Window& window) {
  const shell::AppHandle app = window.app();
  auto state = bridge_state(app);
  if (state) state->suppress_next_exit.store(true);
  (void)app.set_dock_visibility(false);
  if (auto closed = window.close(); !closed) {
    if (state) state->suppress_next_exit.store(false);
    return core::app_error("WINDOW_CONTROL_FAILED", "Failed to close main window",
                           nlohmann::json{{"reason", closed.error().message}});
  }
  return {};
}

}  // namespace taloma::window
