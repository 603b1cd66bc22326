#pragma once

// The desktop's system proxy settings. The connectivity checker reads them so that its traces
// and probes see the network the way the user's applications do.

#include <cstdint>
#include <optional>
#include <string>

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

class SystemProxy {
 public:
  virtual ~SystemProxy() = default;
  // Any thread. A failure means the settings could not be read at all.
  [[nodiscard]] virtual core::Result<SystemProxySettings> read_settings() = 0;
};

}  // namespace taloma::platform
