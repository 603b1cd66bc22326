#pragma once

// GNOME's proxy settings (org.gnome.system.proxy), read through the gsettings program so that
// every reading sees what another process wrote a moment ago.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_proxy.hpp"

namespace taloma::platform {

// GNOME has no network services; readings are named after the desktop.
inline constexpr std::string_view kGnomeProxyService = "GNOME";

// The settings in the output of `gsettings list-recursively org.gnome.system.proxy`: proxies only
// in mode 'manual', each enabled when its host is set; ignore-hosts joined with ",".
core::Result<SystemProxySettings> parse_gnome_proxy_listing(std::string_view listing);

// GVariant text of a string ('a', "it's") or of a string array (['a', 'b'], @as []).
std::optional<std::string> parse_gvariant_string(std::string_view text);
std::optional<std::vector<std::string>> parse_gvariant_string_array(std::string_view text);

class GnomeSystemProxy : public SystemProxy {
 public:
  explicit GnomeSystemProxy(std::string gsettings_program);
  core::Result<SystemProxySettings> read_settings() override;

 private:
  std::string program_;
};

// The build's reader: GNOME's settings on Linux; none on macOS, whose service lookup is not built.
std::shared_ptr<SystemProxy> default_system_proxy();

}  // namespace taloma::platform
