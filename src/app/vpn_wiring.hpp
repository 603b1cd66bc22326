#pragma once

// Hands the VPN runtime its neighbours in the layers above it (the privileged helper, the tray
// texts, the pause, the latency probe and report, the system proxy facility).

#include <memory>

#include "platform/admin_shell.hpp"

namespace taloma::app {

// Process-wide; `admin` prompts for the privileged helper's installation. Call before the
// application runs (tests call it with a fake administrator shell).
void install_vpn_runtime(std::shared_ptr<platform::AdminShell> admin);

}  // namespace taloma::app
