#pragma once

// The VPN runtime's neighbours in the layers above it (the privileged helper, the tray texts, the
// latency probe, the watchdog), as the application provides them with the shared state.

#include <memory>

#include "platform/admin_shell.hpp"
#include "runtime/vpn_services.hpp"

namespace taloma::app {

// `admin` prompts for the privileged helper's installation (tests pass a fake administrator shell).
runtime::VpnServices vpn_runtime_services(std::shared_ptr<platform::AdminShell> admin);

}  // namespace taloma::app
