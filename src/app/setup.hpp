#pragma once

// The setup hook: its steps run once, on the main thread, after the window "main" exists. Each
// step handles its own failure (a warning) and the next one still runs; the hook never fails.

#include <memory>
#include <string_view>
#include <vector>

#include "runtime_config/runtime_config.hpp"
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

// Steps built so far (the stale system-proxy guard's is in system_proxy_recovery.hpp).
void fit_main_window_on_setup(const shell::AppHandle& app, state::BridgeState& state);
// These two write the secure store from a blocking job: setup returns before they end.
void remember_control_api_secret_on_setup(const shell::AppHandle& app, state::BridgeState& state);
void discard_legacy_login_cache(const shell::AppHandle& app, state::BridgeState& state);
// Temporary files beside the stores written more than a day ago.
void remove_stale_store_temporaries(const shell::AppHandle& app, state::BridgeState& state);
void prepare_cached_tray_nodes(const shell::AppHandle& app, state::BridgeState& state);
void apply_cached_remote_app_config_on_setup(const shell::AppHandle& app, state::BridgeState& state);
// The status item from a fresh snapshot, or only a refresh when it exists already.
void build_tray_icon_on_setup(const shell::AppHandle& app, state::BridgeState& state);
void show_dock_icon(const shell::AppHandle& app, state::BridgeState& state);

// The secret history: `secret` trimmed, at the front, once, at most four entries, written at
// every call. A blank secret neither reads nor writes it. Failures are warnings.
void remember_control_api_secret(state::BridgeState& state, std::string_view secret);

// The cached configuration, when there is one, becomes this run's and `start` runs the start-up
// tasks (also when the configuration could not be stored). Without one nothing starts.
void apply_cached_remote_app_config(const std::shared_ptr<state::BridgeState>& state,
                                    const runtime_config::BackgroundStarter& start);

}  // namespace taloma::app
