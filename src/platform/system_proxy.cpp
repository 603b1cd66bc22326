/*
 * Chooses the proxy implementation at compile time and hands it its program paths from the
 * environment; each call makes a new object, sharing none.
 */
#include "platform/system_proxy.hpp"

#include "core/environment.hpp"
#include "platform/system_proxy_gnome.hpp"
#include "platform/system_proxy_macos.hpp"

namespace taloma::platform {

std::shared_ptr<SystemProxy> default_system_proxy() {
  const auto& env = core::environment();
#if defined(__APPLE__)
  return std::make_shared<MacosSystemProxy>(core::run_command_with_timeout, env.networksetup, env.route);
#else
  return std::make_shared<GnomeSystemProxy>(env.gsettings);
#endif
}

}  // namespace taloma::platform
