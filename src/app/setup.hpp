#pragma once

// The setup hook: its steps run once, on the main thread, after the window "main" exists. Each
// step handles its own failure (a warning) and the next one still runs; the hook never fails.

#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "state/bridge_state.hpp"

namespace taloma::app {

struct SetupStep {
  std::string_view name;
  void (*run)(const shell::AppHandle& app, state::BridgeState& state);
};

// In their fixed order. Subsystems add their steps at their place in setup.cpp.
const std::vector<SetupStep>& setup_steps();

shell::Status setup_app(const shell::AppHandle& app);

// Steps built so far.
void fit_main_window_on_setup(const shell::AppHandle& app, state::BridgeState& state);
void discard_legacy_login_cache(const shell::AppHandle& app, state::BridgeState& state);
// The status item from a fresh snapshot, or only a refresh when it exists already.
void build_tray_icon_on_setup(const shell::AppHandle& app, state::BridgeState& state);
void show_dock_icon(const shell::AppHandle& app, state::BridgeState& state);

}  // namespace taloma::app
