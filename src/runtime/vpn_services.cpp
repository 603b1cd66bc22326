#include "runtime/vpn_services.hpp"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "control_api/selectors.hpp"
#include "latency_probe/connect_report.hpp"
#include "rt/task.hpp"
#include "vpn_process/process.hpp"

namespace taloma::runtime {
namespace {

std::mutex& services_mutex() {
  static std::mutex m;
  return m;
}

VpnServices& installed() {
  static VpnServices services;
  return services;
}

template <class F>
void keep_default(F& member, F& fallback) {
  if (!member) member = std::move(fallback);
}

}  // namespace

VpnServices default_vpn_services() {
  VpnServices s;
  s.cancel_connect_latency_report = [](const shell::AppHandle& app) {
    if (auto state = app.try_state<state::BridgeState>()) latency_probe::cancel_connect_latency_report(*state);
  };
  s.force_stop_latency_probe = [](state::BridgeState&) {};
  s.cancel_pause_and_refresh_tray = [](const shell::AppHandle&) {};
  s.tray_text = [](std::string_view, std::string_view) { return std::string("Disconnecting"); };
  s.privileged_start_job = [](state::BridgeState&, const std::filesystem::path&,
                              const std::filesystem::path&) -> core::Status {
    return core::app_error("MAC_RUNTIME_START_FAILED", "Runtime start command failed", nlohmann::json(nullptr));
  };
  s.privileged_stop_job = [](state::BridgeState&) -> core::Status {
    return core::app_error("MAC_RUNTIME_STOP_FAILED", "Unable to confirm runtime stopped", nlohmann::json(nullptr));
  };
  s.privileged_status_job = [] { return false; };
  s.query_runtime_status_task = []() -> core::Result<bool> { return false; };
  s.start_tun_watchdog = [](const shell::AppHandle&, const http::Client&) {};
  s.start_selector_sync = [](const shell::AppHandle& app, const http::Client& client) {
    (void)rt::spawn([app, client] { control_api::post_start_selector_sync(app, client); }, "vpn-post-start");
  };
  s.system_proxy = [](const shell::AppHandle&) { return std::shared_ptr<platform::SystemProxy>(); };
  s.process = vpn_process::system_process_control();
  return s;
}

void set_vpn_services(VpnServices services) {
  std::lock_guard lock(services_mutex());
  installed() = std::move(services);
}

VpnServices vpn_services() {
  VpnServices s;
  {
    std::lock_guard lock(services_mutex());
    s = installed();
  }
  VpnServices d = default_vpn_services();
  keep_default(s.cancel_connect_latency_report, d.cancel_connect_latency_report);
  keep_default(s.force_stop_latency_probe, d.force_stop_latency_probe);
  keep_default(s.cancel_pause_and_refresh_tray, d.cancel_pause_and_refresh_tray);
  keep_default(s.tray_text, d.tray_text);
  keep_default(s.privileged_start_job, d.privileged_start_job);
  keep_default(s.privileged_stop_job, d.privileged_stop_job);
  keep_default(s.privileged_status_job, d.privileged_status_job);
  keep_default(s.query_runtime_status_task, d.query_runtime_status_task);
  keep_default(s.start_tun_watchdog, d.start_tun_watchdog);
  keep_default(s.start_selector_sync, d.start_selector_sync);
  keep_default(s.system_proxy, d.system_proxy);
  keep_default(s.process.has_exited, d.process.has_exited);
  keep_default(s.process.request_stop, d.process.request_stop);
  keep_default(s.process.force_kill, d.process.force_kill);
  return s;
}

}  // namespace taloma::runtime
