#pragma once

// What domain code asks of the layers above it from inside an operation: the page's events, the
// tray and its traffic title, the VPN stop, the pause. The application implements it once and hands it to the shared
// state when that is built; it is never replaced. Tests hand in their own that counts.

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"

namespace taloma::state {

class BridgeState;

class AppLinks {
 public:
  virtual ~AppLinks() = default;
  // Any thread, never waits for the main thread. Tells every window's page ({event, payload});
  // fails once the application has ended.
  virtual core::Status emit(std::string_view event, const nlohmann::json& payload) = 0;
  // Any thread. Makes the tray rebuild itself on the main thread without waiting for it.
  virtual core::Status schedule_tray_refresh() = 0;
  // Stops the VPN runtime; called with the VPN operation lock already held.
  virtual core::Status stop_vpn(BridgeState& state) = 0;
  // Ends a VPN pause and refreshes the tray; never fails.
  virtual void cancel_pause_and_refresh_tray(BridgeState& state) = 0;
  // Ends the tray's periodic traffic title task; never fails.
  virtual void stop_traffic_title_task(BridgeState& state) = 0;
  // Queues one traffic title update on the main thread; logs its own failure.
  virtual void schedule_traffic_title_update() = 0;
  // Main thread. Whether the status item is where the user can reach it (shown, and on a panel):
  // without it a closed main window would leave no way back into the application.
  virtual bool status_item_reachable() = 0;
};

// For a shared state built without the application (tools, tests that need no neighbour): every
// member succeeds without doing anything (and the status item counts as reachable). Silent, since nothing above is missing there.
std::shared_ptr<AppLinks> unlinked_app_links();

}  // namespace taloma::state
