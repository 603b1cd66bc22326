#pragma once

// The one lookup of the machine's public address per run, made before any VPN start: the
// account service receives it with every request, so that it sees the user's own address even
// while the tunnel is up. An answer that arrives after a VPN start was requested may already be
// the tunnel's exit address and is thrown away.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"

namespace taloma::state {
class BridgeState;
}  // namespace taloma::state

namespace taloma::public_ip {

// A longer answer (declared or read) is no address; the body is never read further than one byte past it.
inline constexpr std::size_t kMaxAnswerBytes = 64;

// Handed in with the shared state's provisions; without one the capture uses these values.
struct CaptureSettings {
  std::uint64_t timeout_ms = 3000;  // the whole exchange: connection, head and body
  std::string app_version;          // the lookup's User-Agent is "Taloma/<app_version>"
};

// The provided settings, else the defaults above.
const CaptureSettings& capture_settings(const state::BridgeState& state);

// Why a lookup gave no address.
struct PublicIpCaptureError {
  enum class Kind { RequestFailed, HttpStatus, InvalidResponse };
  Kind kind = Kind::RequestFailed;
  long status = 0;  // HttpStatus only

  // "RequestFailed", "HttpStatus(429)", "InvalidResponse": the text of the failure log line.
  std::string text() const;
  bool operator==(const PublicIpCaptureError&) const = default;
};

// An IPv4 or IPv6 address in a standard text form, written back in the form inet_ntop gives
// ("2001:DB8::1" becomes "2001:db8::1"); none for anything else (zones, ports, brackets, names).
std::optional<std::string> parse_ip_address(std::string_view text);

// One GET with "User-Agent" and a deadline for the whole exchange. RequestFailed when it could
// not be built, sent or answered in time or its body not read; HttpStatus outside 200 to 299;
// InvalidResponse for a declared length over kMaxAnswerBytes (the body is then left unread), an
// empty or longer body, or a body that is not UTF-8 holding one address between white space.
std::expected<std::string, PublicIpCaptureError> lookup_public_ip(const http::Client& client, const std::string& url,
                                                                  const std::string& user_agent,
                                                                  std::uint64_t timeout_ms);

// The capture task: looks up the address with the settings' User-Agent and limit, then
// under PublicIpState's lock marks `settled` (waking its waiters) and stores the address, unless
// a VPN start was requested meanwhile (logged, nothing stored). The lock is not held across the
// request; a poisoned lock ends the capture without a change. Logs under
// "taloma_wevra_lib::public_ip"; never fails.
void capture_public_ip(state::BridgeState& state, const http::Client& client, const std::string& lookup_url);

}  // namespace taloma::public_ip
