/*
 * Switches the system proxy off through the platform facility and folds every failure into one
 * error code. The wait status test tells a caller whether the engine skipped its own clean-up, and
 * the reset function does the switching for that case, ending in a log line instead of a returned
 * error.
 */
#include "os_proxy/os_proxy.hpp"

#include <sys/wait.h>

#include "core/log.hpp"

namespace taloma::os_proxy {

namespace {
constexpr std::string_view kVpnProcessTarget = "taloma_wevra_lib::vpn_process";
}

core::Status disable_system_proxy(platform::SystemProxy* facility) {
  if (facility == nullptr) {
    return std::unexpected(platform::system_proxy_disable_failed("this system has no system proxy facility"));
  }
  auto done = facility->disable();
  if (done || done.error().code == platform::kSystemProxyDisableFailed) return done;
  // A facility's own error still reaches callers under the one code they branch on.
  return std::unexpected(platform::system_proxy_disable_failed(done.error().message));
}

bool engine_exit_left_system_proxy(int wait_status) {
  // WEXITSTATUS means something only after a normal exit, hence the order of the tests. Exit 0
  // gives false; exit 1 or death by SIGKILL gives true.
  return !(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
}

void reset_system_proxy_after_engine_loss(platform::SystemProxy* facility, std::string_view how) {
  auto done = disable_system_proxy(facility);
  if (!done) {
    log::warn(kVpnProcessTarget, "[vpn] Failed to reset system proxy after sing-box {}: {}", how,
              core::debug_string(done.error()));
    return;
  }
  log::info(kVpnProcessTarget, "[vpn] System proxy switched off after sing-box {}", how);
}

}  // namespace taloma::os_proxy
