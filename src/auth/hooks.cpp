#include "auth/hooks.hpp"

#include <mutex>

#include "rt/store_task.hpp"
#include "selection/selection.hpp"
#include "singbox/config_cleanup.hpp"

namespace taloma::auth {
namespace {

std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}

AccountHooks& hooks_slot() {
  static AccountHooks hooks;
  return hooks;
}

AccountHooks current_hooks() {
  std::lock_guard lock(hooks_mutex());
  return hooks_slot();
}

}  // namespace

void set_account_hooks(AccountHooks hooks) {
  std::lock_guard lock(hooks_mutex());
  hooks_slot() = std::move(hooks);
}

core::Status stop_vpn(const shell::AppHandle& app, state::BridgeState& state) {
  auto hooks = current_hooks();
  if (hooks.stop_vpn) return hooks.stop_vpn(app, state);
  return {};
}

void cancel_pause_and_refresh_tray(const shell::AppHandle& app, state::BridgeState& state) {
  auto hooks = current_hooks();
  if (hooks.cancel_pause_and_refresh_tray) hooks.cancel_pause_and_refresh_tray(app, state);
}

core::Status schedule_tray_refresh(const shell::AppHandle& app) {
  auto hooks = current_hooks();
  if (hooks.schedule_tray_refresh) return hooks.schedule_tray_refresh(app);
  // One tray seam for the whole back end until the tray lands.
  return selection::schedule_tray_refresh(app);
}

core::Status remove_session_config_task() {
  return rt::run_store_task<void>([] { return singbox::remove_session_config_job(); });
}

core::Status remove_session_config_on_logout_task(bool stop_succeeded) {
  return rt::run_store_task<void>([stop_succeeded] { return singbox::remove_session_config(stop_succeeded); });
}

}  // namespace taloma::auth
