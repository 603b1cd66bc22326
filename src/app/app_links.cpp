/*
 * Forwards requests from the shared state to the shell, the tray and the VPN runtime. Each
 * override first calls attached(), which copies the handle out under the mutex, so the forwarded
 * call runs with that mutex free and may come back into this object. build_app creates the links
 * before the state and attaches them after the build, which is why calls in between must be
 * harmless.
 */
#include "app/app_links.hpp"

#include <utility>

#include "app/run_events.hpp"
#include "core/log.hpp"
#include "runtime/vpn_stop.hpp"
#include "tray/refresh.hpp"
#include "tray/snapshot.hpp"
#include "tray/status_item/status_item.hpp"
#include "tray/traffic_title.hpp"

namespace taloma::app {
namespace {

// The application's own shared state when `state` is it; else one whose owner outlives the call.
std::shared_ptr<state::BridgeState> shared_state(const shell::AppHandle& app, state::BridgeState& state) {
  auto managed = app.try_state<state::BridgeState>();
  if (managed && managed.get() == &state) return managed;
  // The aliasing constructor with an empty owner gives a non-null pointer that owns nothing and
  // deletes nothing, so it is valid only as long as the caller's reference.
  return std::shared_ptr<state::BridgeState>(std::shared_ptr<void>(), &state);
}

}  // namespace

void ShellAppLinks::attach(shell::AppHandle app) {
  // Handle and flag change under one lock, so attached() cannot see the flag set beside the old
  // handle.
  std::lock_guard lock(mutex_);
  app_ = std::move(app);
  attached_ = true;
}

std::optional<shell::AppHandle> ShellAppLinks::attached(const char* what) {
  std::lock_guard lock(mutex_);
  if (attached_) return app_;
  // One flag serves every member: after a skipped page event, a skipped tray refresh is silent.
  if (!std::exchange(said_unattached_, true)) {
    log::info(log::module_target("app"), "[app] {} asked for before the application was built; skipped", what);
  }
  return std::nullopt;
}

core::Status ShellAppLinks::emit(std::string_view event, const nlohmann::json& payload) {
  auto app = attached("page event");
  if (!app) return {};
  auto sent = app->emit(event, payload);
  if (!sent) return core::app_error("EVENT_EMIT_FAILED", "Failed to emit event", nlohmann::json{{"reason", sent.error().message}});
  return {};
}

core::Status ShellAppLinks::schedule_tray_refresh() {
  if (auto app = attached("tray refresh")) return tray::schedule_tray_refresh(*app);
  return {};
}

core::Status ShellAppLinks::stop_vpn(state::BridgeState& state) {
  auto app = attached("VPN stop");
  if (!app) return {};
  auto stopped = runtime::stop_vpn(shared_state(*app, state));
  if (!stopped) return std::unexpected(std::move(stopped.error()));
  return {};
}

void ShellAppLinks::cancel_pause_and_refresh_tray(state::BridgeState&) {
  if (auto app = attached("pause cancel")) app::cancel_pause_and_refresh_tray(*app);
}

void ShellAppLinks::stop_traffic_title_task(state::BridgeState& state) {
  // The handle serves only as the gate here; the task is reached through the state.
  if (attached("traffic title stop")) tray::stop_traffic_title_task(state);
}

bool ShellAppLinks::status_item_reachable() {
  auto app = attached("status item check");
  if (!app) return true;
  auto registry = tray::tray_registry(*app);
  auto item = registry ? registry->find(tray::kTrayId) : nullptr;
  // The item is null when there is no registry, so the short circuit also protects the registry
  // access.
  return item && item->visible() && registry->backend()->reachable(item->id());
}

void ShellAppLinks::schedule_traffic_title_update() {
  if (auto app = attached("traffic title update")) tray::schedule_traffic_title_update(*app);
}

}  // namespace taloma::app
