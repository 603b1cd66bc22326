#pragma once

// The connectivity checker's requests: its lists, routing traces, reachability probes and IP
// lookups. Nothing is retried and no state is kept between requests.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "http/client.hpp"
#include "platform/system_proxy.hpp"

namespace taloma::checker {

inline constexpr std::chrono::milliseconds kRequestTimeout{8000};

// Answers read into memory stop here (lists and lookups are a few kilobytes).
inline constexpr std::size_t kMaxBodyBytes = 4 * 1024 * 1024;

struct ConnectivityRequest {
  const http::Client& client;
  std::string url;
  std::string accept;
  std::string label;  // names the request in error messages
  bool no_cache = false;
  std::chrono::milliseconds timeout = kRequestTimeout;
  // The probe is timed to the response head; every other request is bounded as a whole, body included.
  bool head_only = false;
};

struct TraceResult {
  std::optional<std::string> ip;
  std::optional<std::string> loc;
  std::string raw;

  bool operator==(const TraceResult&) const = default;
};

// VALIDATION_ERROR "Invalid connectivity test config filename" unless the name is exactly one of
// the three lists.
core::Status check_list_file_name(std::string_view file_name);

// "{prefix}/{name}" for "split.json", "reachable.json" or "stun.json" only, the prefix trimmed and
// without trailing "/"; then validated as https.
core::Result<std::string> checker_config_url(std::string_view prefix, std::string_view file_name);

// One GET with Accept (and the four no-cache headers when asked). A status outside 2xx is
// API_HTTP_ERROR "Connectivity test {label} response is not successful" {url, status}.
core::Result<http::Response> connectivity_request(const ConnectivityRequest& request);

// connectivity_request with Accept "application/json", the body parsed as JSON (any type).
core::Result<nlohmann::json> fetch_checker_json(ConnectivityRequest request);

// The whole body as text, invalid UTF-8 replaced by U+FFFD.
core::Result<std::string> read_trace_text(ConnectivityRequest request);

TraceResult parse_trace_text(std::string_view text);
nlohmann::json trace_result_json(const TraceResult& result);

// {asn, asnOrganization, country, countryCode, isp, organization, region}, each text or null.
nlohmann::json ip_lookup_result(const nlohmann::json& answer);
// {ip}: the trimmed "ip" when it holds ":", else null.
nlohmann::json ipv6_lookup_result(const nlohmann::json& answer);

// "socks5h://host:port" for the SOCKS setting, "http://host:port" for the web proxies; an IPv6
// literal goes in brackets.
std::string proxy_url(std::string_view scheme, std::string_view host, std::uint16_t port);

// A client through the system proxy when one is enabled, configured like `base` otherwise. Without
// a reader, or when reading fails, `base` itself.
core::Result<http::Client> build_checker_client(const http::Client& base, platform::SystemProxy* reader);

}  // namespace taloma::checker
