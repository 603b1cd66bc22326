#include "runtime/vpn_control.hpp"

namespace taloma::runtime {

std::shared_ptr<VpnControl> vpn_control(const shell::AppHandle& app) { return app.try_state<VpnControl>(); }

core::AppError missing_vpn_control() {
  return core::make_app_error("VPN_CONTROL_MISSING", "No VPN start and stop is installed");
}

}  // namespace taloma::runtime
