#include "runtime/vpn_control.hpp"

#include "runtime/vpn_operations.hpp"
#include "runtime/vpn_start.hpp"
#include "runtime/vpn_stop.hpp"
#include "state/bridge_state.hpp"

namespace taloma::runtime {

namespace {

class RuntimeVpnControl : public VpnControl {
 public:
  core::Status stop_vpn(const shell::AppHandle& app) override {
    auto stopped = runtime::stop_vpn(app);
    if (!stopped) return std::unexpected(std::move(stopped.error()));
    return {};
  }
  void mark_vpn_start_requested(const shell::AppHandle& app) override {
    runtime::mark_vpn_start_requested(app.state<state::BridgeState>());
  }
  core::Status start_vpn(const shell::AppHandle& app, const http::Client& client) override {
    auto started = runtime::start_vpn(app, client);
    if (!started) return std::unexpected(std::move(started.error()));
    return {};
  }
};

}  // namespace

std::shared_ptr<VpnControl> vpn_control(const shell::AppHandle& app) {
  if (auto managed = app.try_state<VpnControl>()) return managed;
  static const auto runtime_control = std::make_shared<RuntimeVpnControl>();
  return runtime_control;
}

}  // namespace taloma::runtime
