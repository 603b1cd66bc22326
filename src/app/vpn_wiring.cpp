/*
 * Builds the set of callbacks through which the VPN runtime reaches the privileged helper, the
 * tray texts, the latency probe and the watchdog.
 */
#include "app/vpn_wiring.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "latency_probe/probe.hpp"
#include "platform/privileged_helper.hpp"
#include "runtime/watchdog.hpp"
#include "tray/tray_text.hpp"

namespace taloma::app {

runtime::VpnServices vpn_runtime_services(std::shared_ptr<platform::AdminShell> admin) {
  runtime::VpnServices vpn;
  vpn.force_stop_latency_probe = [](state::BridgeState& state) { latency_probe::force_stop_latency_probe(state); };
  vpn.tray_text = [](std::string_view language, std::string_view key) {
    return std::string(tray::tray_text(language, key));
  };
  // The start and stop jobs each hold a copy of the shared pointer, so the administrator shell
  // lives as long as either callback. It is dereferenced on each call and must not be null.
  vpn.privileged_start_job = [admin](state::BridgeState& state, const std::filesystem::path& engine,
                                     const std::filesystem::path& config) {
    return platform::privileged_start_job(state, *admin, engine, config);
  };
  vpn.privileged_stop_job = [admin](state::BridgeState& state) { return platform::privileged_stop_job(state, *admin); };
  vpn.privileged_status_job = platform::privileged_status_job;
  vpn.query_runtime_status_task = platform::query_runtime_status_task;
  // With the error_code overload a file system error does not throw; it counts as not installed.
  vpn.privileged_helper_installed = [] {
    std::error_code ec;
    return std::filesystem::exists(platform::installed_helper_path(), ec);
  };
  vpn.start_tun_watchdog = runtime::start_tun_watchdog;
  return vpn;
}

}  // namespace taloma::app
