/*
 * Assembles the set of callables and timings that the VPN runtime works with: the one provided
 * with the shared state, its empty callables filled from the defaults, or the defaults alone. The
 * result is a fresh copy at each call.
 */
#include "runtime/vpn_services.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "control_api/selectors.hpp"
#include "latency_probe/connect_report.hpp"
#include "rt/task.hpp"
#include "vpn_process/process.hpp"

namespace taloma::runtime {
namespace {

template <class F>
void keep_default(F& member, F& fallback) {
  if (!member) member = std::move(fallback);
}

}  // namespace

VpnServices default_vpn_services() {
  VpnServices s;
  s.cancel_connect_latency_report = [](state::BridgeState& state) {
    latency_probe::cancel_connect_latency_report(state);
  };
  s.force_stop_latency_probe = [](state::BridgeState&) {};
  s.tray_text = [](std::string_view, std::string_view) { return std::string("Disconnecting"); };
  // With these defaults a TUN start ends in this error, and since the status task below answers
  // false without an error, Attempt::fail clears the records without asking for a stop.
  s.privileged_start_job = [](state::BridgeState&, const std::filesystem::path&,
                              const std::filesystem::path&) -> core::Status {
    return core::app_error("MAC_RUNTIME_START_FAILED", "Runtime start command failed", nlohmann::json(nullptr));
  };
  s.privileged_stop_job = [](state::BridgeState&) -> core::Status {
    return core::app_error("MAC_RUNTIME_STOP_FAILED", "Unable to confirm runtime stopped", nlohmann::json(nullptr));
  };
  s.privileged_status_job = [] { return false; };
  s.query_runtime_status_task = []() -> core::Result<bool> { return false; };
  s.privileged_helper_installed = [] { return false; };
  s.start_tun_watchdog = [](const std::shared_ptr<state::BridgeState>&, const http::Client&) {};
  s.start_selector_sync = [](const std::shared_ptr<state::BridgeState>& state, const http::Client& client) {
    // The task holds the state: the synchronisation may outlive the operation that started it.
    (void)rt::spawn([state, client] { control_api::post_start_selector_sync(state, client); }, "vpn-post-start");
  };
  s.process = vpn_process::system_process_control();
  return s;
}

VpnServices vpn_services(const state::BridgeState& state) {
  const auto provided = state.provided<VpnServices>();
  if (!provided) return default_vpn_services();
  // Filling a copy leaves the provided set as the application gave it.
  VpnServices s = *provided;
  VpnServices d = default_vpn_services();
  // A callable added to VpnServices needs its own line here, or an application that leaves it out
  // gets an empty function. The timings have no empty state, so the provided values stand.
  keep_default(s.cancel_connect_latency_report, d.cancel_connect_latency_report);
  keep_default(s.force_stop_latency_probe, d.force_stop_latency_probe);
  keep_default(s.tray_text, d.tray_text);
  keep_default(s.privileged_start_job, d.privileged_start_job);
  keep_default(s.privileged_stop_job, d.privileged_stop_job);
  keep_default(s.privileged_status_job, d.privileged_status_job);
  keep_default(s.query_runtime_status_task, d.query_runtime_status_task);
  keep_default(s.privileged_helper_installed, d.privileged_helper_installed);
  keep_default(s.start_tun_watchdog, d.start_tun_watchdog);
  keep_default(s.start_selector_sync, d.start_selector_sync);
  // The process control is filled member by member: a test that provides only `has_exited` keeps
  // the default `request_stop` and `force_kill`.
  keep_default(s.process.has_exited, d.process.has_exited);
  keep_default(s.process.request_stop, d.process.request_stop);
  keep_default(s.process.force_kill, d.process.force_kill);
  return s;
}

}  // namespace taloma::runtime
