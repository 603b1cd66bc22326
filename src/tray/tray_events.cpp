/*
 * Turns menu ids and status item clicks into actions. handle_menu_event matches the id and either
 * acts at once, for the window and the exit, or spawns a task for a pause, a toggle or a selection
 * change. The toggle and selection tasks end with a tray refresh, so the menu catches up with the
 * result even after a failure. TrayActions from managed state supply the operations, with defaults
 * for empty members.
 */
#include "tray/tray_events.hpp"

#include <utility>

#include "control_api/selectors.hpp"
#include "core/log.hpp"
#include "rt/task.hpp"
#include "selection/selection.hpp"
#include "state/bridge_state.hpp"
#include "tray/menu.hpp"
#include "tray/refresh.hpp"
#include "window/main_window.hpp"

namespace taloma::tray {

using nlohmann::json;

namespace {

const std::string kTrayTarget = log::module_target("tray");

constexpr std::string_view kPausePrefix = "tray:pause:";
constexpr std::string_view kModePrefix = "tray:mode:";

TrayActions default_actions() {
  TrayActions a;
  a.run_vpn_toggle = [](const shell::AppHandle&) -> core::Result<json> { return json(nullptr); };
  a.pause_vpn = [](const shell::AppHandle&, std::uint64_t) {};
  a.begin_graceful_exit = [](const shell::AppHandle&) {};
  return a;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Sets trayToggleBusy, which toggle_vpn_from_tray clears when the toggle has returned; clicks in
// between are ignored. Without the bridge state nothing starts, as there is no flag to guard it.
void toggle_rule(const shell::AppHandle& app) {
  auto state = app.try_state<state::BridgeState>();
  if (!state) return;
  // One exchange, so of two clicks that arrive together exactly one starts a toggle.
  if (state->trayToggleBusy.exchange(true)) return;
  (void)schedule_tray_refresh(app);
  rt::spawn([app] { toggle_vpn_from_tray(app); }, "toggle_vpn_from_tray");
}

}  // namespace

// Returns a copy with empty members filled in, so callers can invoke each one without testing it;
// calling an empty std::function would throw.
TrayActions tray_actions(const shell::AppHandle& app) {
  TrayActions actions;
  if (auto managed = app.try_state<TrayActions>()) actions = *managed;
  TrayActions d = default_actions();
  if (!actions.run_vpn_toggle) actions.run_vpn_toggle = std::move(d.run_vpn_toggle);
  if (!actions.pause_vpn) actions.pause_vpn = std::move(d.pause_vpn);
  if (!actions.begin_graceful_exit) actions.begin_graceful_exit = std::move(d.begin_graceful_exit);
  return actions;
}

// "+15" gives 15 and "007" gives 7; "", "+", "++5" and "5m" give none.
std::optional<std::uint64_t> parse_pause_minutes(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps: after 1844674407370955161 a final 5 is
    // accepted as the 64-bit maximum, and a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

void handle_menu_event(const shell::AppHandle& app, const shell::MenuEvent& event) {
  const std::string_view id = event.id;
  if (starts_with(id, kPausePrefix)) {
    if (auto minutes = parse_pause_minutes(id.substr(kPausePrefix.size()))) {
      // The pause checks the duration itself and logs what it refuses.
      rt::spawn([app, minutes = *minutes, pause = tray_actions(app).pause_vpn] { pause(app, minutes); }, "pause_vpn");
      return;
    }
    // A pause id that is no number goes on to the prefixes below, which it matches none of.
  } else if (id == kQuitId) {
    tray_actions(app).begin_graceful_exit(app);
    return;
  } else if (id == kOpenWindowId) {
    window::restore_main_window(app);
    return;
  } else if (id == kToggleId) {
    toggle_rule(app);
    return;
  }
  // What follows the prefix is passed on unchecked: "tray:mode:x" becomes {"modeKey": "x"}. It is
  // copied into the patch because id only views the event, which the task may outlive.
  if (starts_with(id, kModePrefix)) {
    spawn_tray_selection_task(app, json{{"modeKey", std::string(id.substr(kModePrefix.size()))}}, "tray:mode");
  } else if (starts_with(id, kNodeIdPrefix)) {
    spawn_tray_selection_task(app, json{{"nodeId", std::string(id.substr(std::string_view(kNodeIdPrefix).size()))}},
                              "tray:node");
  }
}

void spawn_tray_selection_task(const shell::AppHandle& app, json patch, std::string tag) {
  rt::spawn([app, patch = std::move(patch), tag = std::move(tag)] { apply_tray_selection(app, patch, tag); },
            "apply_tray_selection");
}

void apply_tray_selection(const shell::AppHandle& app, const json& patch, std::string_view tag) {
  if (auto state = app.try_state<state::BridgeState>()) {
    auto applied = selection::apply_selection_patch(state, patch);
    if (!applied) {
      log::warn(kTrayTarget, "[tray] Failed to update selection: {}", core::debug_string(applied.error()));
    } else if (applied->second) {
      selection::emit_selection_change(*state, applied->first);
      control_api::sync_runtime_selectors(state, state->shared_client, tag);
    }
  }
  (void)schedule_tray_refresh(app);
}

void toggle_vpn_from_tray(const shell::AppHandle& app) {
  if (auto toggled = tray_actions(app).run_vpn_toggle(app); !toggled) {
    log::warn(kTrayTarget, "[tray] Failed to toggle VPN from tray: {}", core::debug_string(toggled.error()));
  }
  // Cleared after success and failure alike, or later toggle clicks would be ignored. It comes
  // before the refresh so that the refresh is scheduled with the flag already down.
  if (auto state = app.try_state<state::BridgeState>()) state->trayToggleBusy.store(false);
  (void)schedule_tray_refresh(app);
}

void on_tray_icon_event(const shell::AppHandle& app, const TrayItemEvent& event) {
  // An event without a button or state compares unequal and is ignored, as is the mouse-down, so
  // one click restores the window once.
  if (event.kind == TrayEventKind::Click && event.button == MouseButton::Left &&
      event.button_state == MouseButtonState::Up) {
    window::restore_main_window(app);
  }
}

}  // namespace taloma::tray
