#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace taloma::core {

// Everything the back end takes from its surroundings, built once by the composition root.
// Production fills it with the system's values; tests with temporary folders, loopback
// addresses and fake programs. HOME and the other variables the system itself names keep
// their meaning and are read where they are used.
struct Environment {
  // Remote configuration mirrors, tried in order.
  std::array<std::string, 3> mirror_urls;

  // TLS trust: empty means the system's root certificates; otherwise a PEM bundle (tests: a test CA).
  std::string ca_bundle_path;

  // Outside programs, by absolute path.
  std::string osascript = "/usr/bin/osascript";
  std::string pkexec = "/usr/bin/pkexec";
  std::string networksetup = "/usr/sbin/networksetup";
#if defined(__APPLE__)
  std::string open_program = "/usr/bin/open";  // given "--" before the URL
#else
  std::string open_program = "/usr/bin/xdg-open";
#endif
  std::string sudo = "/usr/bin/sudo";
  std::string bash = "/bin/bash";
  std::string install = "/usr/bin/install";
  std::string visudo = "/usr/sbin/visudo";
  std::string grep = "/usr/bin/grep";
  std::string rm = "/bin/rm";
  std::string ifconfig = "/sbin/ifconfig";
  std::string ps = "/bin/ps";
  std::string gsettings = "/usr/bin/gsettings";
  std::string route = "/sbin/route";

  // The application's resources: "resources" beside the executable on Linux, the bundle's
  // Resources folder on macOS. Empty when it could not be resolved.
  std::string resource_dir;

  // Privileged helper and sudoers folders.
  std::string privileged_helper_root = "/usr/local/libexec";
  std::string sudoers_dir = "/etc/sudoers.d";

  // Where the IPv6 probe connects a UDP socket (no packet is sent); tests use loopback.
  std::string ipv6_probe_host = "2606:4700:4700::1111";
  std::uint16_t ipv6_probe_port = 53;
};

// Production values (mirror hosts come from the build; the resource folder from the executable's path).
Environment production_environment();

// The process-wide environment; production values until set.
const Environment& environment();
void set_environment(std::shared_ptr<const Environment> env);

}  // namespace taloma::core
