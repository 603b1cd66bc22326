#include "app/provisions.hpp"

#include <memory>
#include <string>
#include <utility>

#include "app/background_tasks.hpp"
#include "app/vpn_wiring.hpp"
#include "core/environment.hpp"
#include "latency_probe/connect_report.hpp"
#include "latency_probe/settings.hpp"
#include "platform/admin_shell.hpp"
#include "platform/login_item.hpp"
#include "platform/network_fingerprint.hpp"
#include "platform/system_proxy.hpp"
#include "platform/user_folders.hpp"
#include "public_ip/capture.hpp"
#include "runtime/watchdog.hpp"
#include "runtime_config/runtime_config.hpp"
#include "shell/context.hpp"

namespace taloma::app {

state::Provisions domain_provisions() {
  state::Provisions provisions;
  // The settings' launch at login; the shell's autostart plugin wraps the same entry.
  provisions.provide<platform::LoginItem>(platform::default_login_item(
      platform::LoginItemConfig{.app_name = "Taloma", .args = {}, .program = {}}, platform::default_user_folders()));
  auto capture = std::make_shared<public_ip::CaptureSettings>();
  capture->app_version = std::string(shell::kAppVersion);
  provisions.provide(std::move(capture));
  auto arrival = std::make_shared<runtime_config::ConfigArrival>();
  arrival->start = start_background_tasks;
  provisions.provide(std::move(arrival));
  provisions.provide(std::make_shared<latency_probe::LatencySettings>());
  provisions.provide(std::make_shared<latency_probe::ConnectReportSettings>());
  provisions.provide(std::make_shared<runtime::VpnServices>(
      vpn_runtime_services(std::shared_ptr<platform::AdminShell>(platform::make_default_admin_shell()))));
  // The TUN watchdog compares the interface list of this platform's backend.
  auto watchdog = std::make_shared<runtime::TunWatchdogOptions>();
  watchdog->fingerprint = platform::default_network_fingerprint_source(core::environment().ifconfig);
  provisions.provide(std::move(watchdog));
  // The system proxy: switched off by the VPN runtime after an engine was lost.
  if (auto proxy = platform::default_system_proxy()) provisions.provide(std::move(proxy));
  return provisions;
}

}  // namespace taloma::app
