/*
 * Ends the tray in two steps: shutdown_tray waits for the title task, then posts
 * remove_tray_on_main_thread, which lets go of the menu and the item. Both routes finish in
 * allow_exit, so a refused post skips the removal but still asks for the exit.
 */
#include "tray/teardown.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "state/bridge_state.hpp"
#include "tray/snapshot.hpp"
#include "tray/status_item/status_item.hpp"

namespace taloma::tray {

namespace {

const std::string kTrayTarget = log::module_target("tray");

// The flag is raised before the exit request, so a check made during that request finds it set.
void allow_exit(const shell::AppHandle& app) {
  if (auto state = app.try_state<state::BridgeState>()) state->exit_allowed.store(true);
  app.exit(0);
}

}  // namespace

void shutdown_tray(const shell::AppHandle& app, std::optional<rt::TaskHandle> traffic_title_task) {
  if (traffic_title_task) {
    // Once this returns, the title loop can post no further updates behind the removal.
    traffic_title_task->wait();
    // A cancelled or finished task is the normal case; only a panic is worth a line.
    if (traffic_title_task->outcome() == rt::TaskOutcome::Panicked) {
      log::warn(kTrayTarget, "[tray] {} traffic title task failed during shutdown: {}", log::kPlatformName,
                fmt::format("task #{} panicked", traffic_title_task->id()));
    }
  }
  if (auto posted = app.post([app] { remove_tray_on_main_thread(app); }); !posted) {
    log::warn(kTrayTarget, "[tray] Failed to schedule main-thread tray cleanup: {}", posted.error().message);
    allow_exit(app);
  }
}

void remove_tray_on_main_thread(const shell::AppHandle& app) {
  if (auto state = app.try_state<state::BridgeState>()) {
    auto menu = state->trayMenu.lock();
    if (!menu.poisoned) menu.guard->reset();
  }
  if (auto registry = tray_registry(app)) {
    // The result is dropped so that a failure to hide can't hold up the exit.
    if (auto item = registry->remove(kTrayId)) (void)item->set_visible(false);
  }
  allow_exit(app);
}

}  // namespace taloma::tray
