#pragma once

// A user-named DNS-over-TLS server added to an engine configuration: the server itself, reached
// through "selectorMain", DNS rules that send the proxied rule sets to it, and a resolve step in
// front of each route rule that sends a rule set to "selectorMain".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"

namespace taloma::singbox {

inline constexpr std::string_view kSecureDnsTag = "dns_secure";

struct SecureDnsTarget {
  std::string host;  // non-empty, trimmed, without IPv6 brackets
  std::optional<std::uint16_t> port;
  bool is_domain = false;  // not an IPv4 or IPv6 address

  bool operator==(const SecureDnsTarget&) const = default;
};

// "host", "host:port", "[ipv6]" or "[ipv6]:port". SINGBOX_SECURE_DNS_INVALID with the reason.
core::Result<SecureDnsTarget> parse_secure_dns(std::string_view text);

// Edits `config` (an object) in place, or fails and leaves it exactly as it was
// (SINGBOX_SECURE_DNS_INVALID, SINGBOX_SECURE_DNS_RESOLVER_MISSING). No setting: nothing changes.
core::Status apply_secure_dns(nlohmann::json& config, std::optional<std::string_view> secure_dns);

}  // namespace taloma::singbox
