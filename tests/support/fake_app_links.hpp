#pragma once

// The links of a shared state a test builds: every call is counted, then answered by the matching
// function when the test set one (before the state is shared with other threads).

#include <atomic>
#include <functional>

#include "core/app_error.hpp"
#include "state/app_links.hpp"
#include "state/bridge_state.hpp"

namespace taloma::test {

class FakeAppLinks : public state::AppLinks {
 public:
  std::function<core::Status()> on_schedule_tray_refresh;
  std::function<core::Status(state::BridgeState&)> on_stop_vpn;
  std::function<void(state::BridgeState&)> on_cancel_pause_and_refresh_tray;

  std::atomic<int> tray_refreshes{0};
  std::atomic<int> stops{0};
  std::atomic<int> pause_cancels{0};

  core::Status schedule_tray_refresh() override {
    ++tray_refreshes;
    return on_schedule_tray_refresh ? on_schedule_tray_refresh() : core::Status{};
  }
  core::Status stop_vpn(state::BridgeState& state) override {
    ++stops;
    return on_stop_vpn ? on_stop_vpn(state) : core::Status{};
  }
  void cancel_pause_and_refresh_tray(state::BridgeState& state) override {
    ++pause_cancels;
    if (on_cancel_pause_and_refresh_tray) on_cancel_pause_and_refresh_tray(state);
  }
};

}  // namespace taloma::test
