/*
 * Turns raw (interface, address) pairs into a form in which two readings of the same network
 * compare equal, and picks the reader for the build's platform. Both readers finish in
 * make_network_fingerprint, so the order in which the system lists interfaces does not matter.
 */
#include "platform/network_fingerprint.hpp"

#include <algorithm>

#include "core/command.hpp"

namespace taloma::platform {

bool is_ignored_interface(std::string_view name) {
  std::string lower(name);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // "Docker0" is lowered to "docker0" and matches "docker".
  return std::any_of(std::begin(kIgnoredInterfacePrefixes), std::end(kIgnoredInterfacePrefixes),
                     [&](std::string_view prefix) { return lower.starts_with(prefix); });
}

NetworkFingerprint make_network_fingerprint(std::vector<std::pair<std::string, std::string>> pairs) {
  std::erase_if(pairs, [](const auto& p) { return is_ignored_interface(p.first); });
  std::sort(pairs.begin(), pairs.end());
  // std::unique drops only neighbouring equals, so this needs the sort above.
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

std::shared_ptr<NetworkFingerprintSource> default_network_fingerprint_source(const std::string& ifconfig_path) {
#ifdef __APPLE__
  return std::make_shared<IfconfigFingerprint>(core::run_command_with_timeout, ifconfig_path);
#else
  (void)ifconfig_path;
  return std::make_shared<GetifaddrsFingerprint>();
#endif
}

}  // namespace taloma::platform
