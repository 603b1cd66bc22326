#pragma once

// The desktop's system proxy settings. The connectivity checker reads them so that its traces
// and probes see the network the way the user's applications do; the VPN runtime switches them
// off when an engine that set them can no longer do so itself (a crash, a forced kill).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.hpp"

namespace taloma::platform {

struct ProxySetting {
  bool enabled = false;
  std::string host;
  std::uint16_t port = 0;

  bool operator==(const ProxySetting&) const = default;
};

struct SystemProxySettings {
  std::string service;  // the network service the settings belong to
  ProxySetting socks;
  ProxySetting secure_web;
  ProxySetting web;
  // Hosts that go direct, comma separated; none when the system's list could not be read as text.
  std::optional<std::string> bypass;

  bool operator==(const SystemProxySettings&) const = default;
};

inline constexpr std::string_view kSystemProxyDisableFailed = "SYSTEM_PROXY_DISABLE_FAILED";

// SYSTEM_PROXY_DISABLE_FAILED "Failed to disable system proxy" {"reason": reason}. Inline: the
// domain layer, which sees only this header, builds the error too.
inline core::AppError system_proxy_disable_failed(std::string_view reason) {
  return core::make_app_error(kSystemProxyDisableFailed, "Failed to disable system proxy",
                              nlohmann::json{{"reason", reason}});
}

class SystemProxy {
 public:
  virtual ~SystemProxy() = default;
  // Any thread. A failure means the settings could not be read at all.
  [[nodiscard]] virtual core::Result<SystemProxySettings> read_settings() = 0;
  // Any thread; blocks for the outside programs it runs (seconds at most). Turns the web, secure
  // web and SOCKS proxies off, so that requests go direct again. Every setting is tried even
  // after one failed; the first failure is SYSTEM_PROXY_DISABLE_FAILED.
  [[nodiscard]] virtual core::Status disable() = 0;
};

// The build's facility: GNOME's settings through gsettings on Linux, the default network service
// through networksetup on macOS. Programs come from core::environment().
std::shared_ptr<SystemProxy> default_system_proxy();

}  // namespace taloma::platform
