#include "app/vpn_wiring.hpp"

#include <string>
#include <utility>

#include "app/run_events.hpp"
#include "latency_probe/connect_report.hpp"
#include "latency_probe/probe.hpp"
#include "platform/privileged_helper.hpp"
#include "platform/system_proxy.hpp"
#include "runtime/vpn_services.hpp"
#include "runtime/watchdog.hpp"
#include "tray/refresh.hpp"
#include "tray/tray_text.hpp"

namespace taloma::app {

void install_vpn_runtime(std::shared_ptr<platform::AdminShell> admin) {
  runtime::VpnServices vpn;
  vpn.cancel_connect_latency_report = [](const shell::AppHandle& app) {
    if (auto state = app.try_state<state::BridgeState>()) latency_probe::cancel_connect_latency_report(*state);
  };
  vpn.force_stop_latency_probe = latency_probe::force_stop_latency_probe;
  vpn.cancel_pause_and_refresh_tray = cancel_pause_and_refresh_tray;
  vpn.tray_text = [](std::string_view language, std::string_view key) {
    return std::string(tray::tray_text(language, key));
  };
  vpn.privileged_start_job = [admin](state::BridgeState& state, const std::filesystem::path& engine,
                                     const std::filesystem::path& config) {
    return platform::privileged_start_job(state, *admin, engine, config);
  };
  vpn.privileged_stop_job = [admin](state::BridgeState& state) { return platform::privileged_stop_job(state, *admin); };
  vpn.privileged_status_job = platform::privileged_status_job;
  vpn.query_runtime_status_task = platform::query_runtime_status_task;
  vpn.start_tun_watchdog = runtime::start_tun_watchdog;
  // The facility the application manages, as the exit watcher and the start-up recovery use it.
  vpn.system_proxy = [](const shell::AppHandle& app) { return app.try_state<platform::SystemProxy>(); };
  runtime::set_vpn_services(std::move(vpn));
}

}  // namespace taloma::app
