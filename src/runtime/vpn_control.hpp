#pragma once

// The VPN's stop and start as the watchdog's restart and the pause's resume call them; the
// callers hold vpnOperationLock, as the start and stop require. Tests provide their own with the
// shared state (state::Provisions with this type).

#include <memory>

#include "core/app_error.hpp"
#include "http/client.hpp"
#include "state/bridge_state.hpp"

namespace taloma::runtime {

class VpnControl {
 public:
  virtual ~VpnControl() = default;
  // The user-level stop; its error as the stop reports it.
  virtual core::Status stop_vpn(const std::shared_ptr<state::BridgeState>& state) = 0;
  // Records that a start was asked for in this run.
  virtual void mark_vpn_start_requested(state::BridgeState& state) = 0;
  // The start; a TUN runtime starts its own watchdog. Its error as the start reports it (the
  // start has set the state error already).
  virtual core::Status start_vpn(const std::shared_ptr<state::BridgeState>& state, const http::Client& client) = 0;
};

// The provided control, else the runtime's own start_vpn, stop_vpn and mark_vpn_start_requested.
std::shared_ptr<VpnControl> vpn_control(const state::BridgeState& state);

}  // namespace taloma::runtime
