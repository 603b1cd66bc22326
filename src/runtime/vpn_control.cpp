/*
 * Puts the free start, stop and mark functions behind an interface, and hands out the control
 * provided with the state or else one shared forwarding object.
 */
#include "runtime/vpn_control.hpp"

#include "runtime/vpn_operations.hpp"
#include "runtime/vpn_start.hpp"
#include "runtime/vpn_stop.hpp"

namespace taloma::runtime {

namespace {

class RuntimeVpnControl : public VpnControl {
 public:
  core::Status stop_vpn(const std::shared_ptr<state::BridgeState>& state) override {
    // Without `runtime::` the call would find this override and recurse. The stop's JSON value is
    // dropped, since the caller gets only success or the error.
    auto stopped = runtime::stop_vpn(state);
    if (!stopped) return std::unexpected(std::move(stopped.error()));
    return {};
  }
  void mark_vpn_start_requested(state::BridgeState& state) override { runtime::mark_vpn_start_requested(state); }
  core::Status start_vpn(const std::shared_ptr<state::BridgeState>& state, const http::Client& client) override {
    auto started = runtime::start_vpn(state, client);
    if (!started) return std::unexpected(std::move(started.error()));
    return {};
  }
};

}  // namespace

std::shared_ptr<VpnControl> vpn_control(const state::BridgeState& state) {
  if (auto provided = state.provided<VpnControl>()) return provided;
  static const auto runtime_control = std::make_shared<RuntimeVpnControl>();
  return runtime_control;
}

}  // namespace taloma::runtime
