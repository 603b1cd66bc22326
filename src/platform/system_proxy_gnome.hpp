#pragma once

// GNOME's proxy settings (org.gnome.system.proxy), read and written through the gsettings
// program so that every reading sees what another process wrote a moment ago.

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
  // Mode 'none' and org.gnome.system.proxy.http enabled false. The hosts, ports and ignore-hosts
  // stay as they are: the engine never writes ignore-hosts here, and emptying it would drop the
  // desktop's own localhost entries.
  core::Status disable() override;

 private:
  std::string program_;
};

}  // namespace taloma::platform
