#pragma once

// The application's side of the shared state's links: the page's events, the tray refresh and its
// traffic title, the VPN stop and the pause's end, reached through the shell once the application
// is built.

#include <mutex>
#include <optional>

#include "shell/app.hpp"
#include "state/app_links.hpp"
#include "state/bridge_state.hpp"

namespace taloma::app {

class ShellAppLinks : public state::AppLinks {
 public:
  // Once the application is built. Before it every member does nothing and succeeds, and the
  // first call says so in the log.
  void attach(shell::AppHandle app);

  core::Status emit(std::string_view event, const nlohmann::json& payload) override;
  core::Status schedule_tray_refresh() override;
  core::Status stop_vpn(state::BridgeState& state) override;
  void cancel_pause_and_refresh_tray(state::BridgeState& state) override;
  void stop_traffic_title_task(state::BridgeState& state) override;
  void schedule_traffic_title_update() override;
  // The registry's item kTrayId, visible and reachable by its backend; true before the
  // application is built.
  bool status_item_reachable() override;

 private:
  std::optional<shell::AppHandle> attached(const char* what);

  std::mutex mutex_;
  shell::AppHandle app_;
  bool attached_ = false;
  bool said_unattached_ = false;
};

}  // namespace taloma::app
