#pragma once

// The machine's physical network as the TUN watchdog compares it: the IPv4 addresses of the
// interfaces that are not loopback, tunnels, bridges or other virtual links.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/command_runner.hpp"

namespace taloma::platform {

// (interface name as the system writes it, IPv4 address text), sorted by name then address,
// without duplicates. Empty is a real answer; a fingerprint that could not be taken is none.
using NetworkFingerprint = std::vector<std::pair<std::string, std::string>>;

// Compared against the ASCII lower-cased interface name.
inline constexpr std::string_view kIgnoredInterfacePrefixes[] = {
    "lo",     "utun", "tun",  "tap", "wg",  "bridge", "br-",   "virbr",
    "docker", "veth", "awdl", "llw", "stf", "gif",    "ipsec", "ap",
};

bool is_ignored_interface(std::string_view name);
// Drops ignored interfaces, then sorts and removes duplicates.
NetworkFingerprint make_network_fingerprint(std::vector<std::pair<std::string, std::string>> pairs);

class NetworkFingerprintSource {
 public:
  virtual ~NetworkFingerprintSource() = default;
  // Blocking (run it on the blocking pool); any thread. None when the interface list cannot be read.
  virtual std::optional<NetworkFingerprint> read_network_fingerprint() = 0;
};

// The interface list read in-process with getifaddrs.
class GetifaddrsFingerprint : public NetworkFingerprintSource {
 public:
  std::optional<NetworkFingerprint> read_network_fingerprint() override;
};

// "ifconfig -a" with a 3 s deadline, parsed by parse_ifconfig_fingerprint; a run that does not
// start, passes the deadline or exits non-zero gives none.
class IfconfigFingerprint : public NetworkFingerprintSource {
 public:
  IfconfigFingerprint(CommandRunner run, std::string ifconfig_path);
  std::optional<NetworkFingerprint> read_network_fingerprint() override;

 private:
  CommandRunner run_;
  std::string ifconfig_;
};

// Interface headers start at the first column ("en0: flags=..."); indented lines belong to the
// last header, and only their "inet " lines count. Invalid UTF-8 is replaced first.
NetworkFingerprint parse_ifconfig_fingerprint(std::string_view output);

// The backend of the build's platform: ifconfig on macOS, getifaddrs elsewhere.
std::shared_ptr<NetworkFingerprintSource> default_network_fingerprint_source(const std::string& ifconfig_path);

}  // namespace taloma::platform
