#pragma once

// The macOS system proxy: the settings of the default network service, read and switched off
// through networksetup. The default service is the enabled one, first in the service order,
// whose device carries the default route.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.hpp"
#include "core/command.hpp"
#include "platform/command_runner.hpp"
#include "platform/system_proxy.hpp"

namespace taloma::platform {

// "networksetup -getproxybypassdomains <service>": the non-empty lines joined with ",". Output that
// is not UTF-8 gives no list; a run that fails or does not finish is an error.
core::Result<std::optional<std::string>> macos_proxy_bypass_list(const CommandRunner& run,
                                                                 const std::string& networksetup,
                                                                 const std::string& service);

// The "interface:" line of `route -n get default`; none without one.
std::optional<std::string> parse_default_route_interface(std::string_view route_output);

struct NetworkService {
  std::string name;
  std::string device;  // empty when the service names none
  bool enabled = true;

  bool operator==(const NetworkService&) const = default;
};
// The services of `networksetup -listnetworkserviceorder`, in order; "(*)" marks a disabled one.
std::vector<NetworkService> parse_network_service_order(std::string_view output);

// The "Enabled", "Server" and "Port" lines of `networksetup -getwebproxy <service>` and its kin.
ProxySetting parse_networksetup_proxy(std::string_view output);

// SYSTEM_PROXY_READ_FAILED when the route or the service order cannot be read or no enabled
// service uses the default route's device.
core::Result<std::string> macos_default_network_service(const CommandRunner& run, const std::string& networksetup,
                                                        const std::string& route);

class MacosSystemProxy : public SystemProxy {
 public:
  MacosSystemProxy(CommandRunner run, std::string networksetup, std::string route);
  core::Result<SystemProxySettings> read_settings() override;
  // The web, secure web and SOCKS proxies of the default service off and its bypass list
  // emptied ("Empty", networksetup's word for no domains).
  core::Status disable() override;

 private:
  core::Result<std::string> networksetup_text(std::vector<std::string> args);

  CommandRunner run_;
  std::string networksetup_;
  std::string route_;
};

}  // namespace taloma::platform
