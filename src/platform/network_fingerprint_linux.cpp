/*
 * Walks the getifaddrs list in-process and passes its IPv4 entries to make_network_fingerprint.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "platform/network_fingerprint.hpp"

namespace taloma::platform {

std::optional<NetworkFingerprint> GetifaddrsFingerprint::read_network_fingerprint() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // ifa_addr is null for an interface without an address, so that test must come before the
    // family is read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == nullptr) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
    pairs.emplace_back(entry->ifa_name, text);
  }
  // The pairs hold their own string copies, so the list can go now.
  freeifaddrs(list);
  return make_network_fingerprint(std::move(pairs));
}

}  // namespace taloma::platform
