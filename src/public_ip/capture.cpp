/*
 * Asks an HTTP service for the machine's public address and stores the answer in the shared state.
 * capture_public_ip() runs the lookup to its end first and then takes the state's lock to decide
 * what becomes of the result. The lookup narrows the answer step by step, from status and length
 * to encoding and address syntax, and the first check that fails names the error kind.
 */
#include "public_ip/capture.hpp"

#include <arpa/inet.h>

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/json_util.hpp"
#include "core/log.hpp"
#include "state/bridge_state.hpp"

namespace taloma::public_ip {
namespace {

using Kind = PublicIpCaptureError::Kind;

const std::string kPublicIpTarget = log::module_target("public_ip");

std::unexpected<PublicIpCaptureError> failure(Kind kind, long status = 0) {
  return std::unexpected(PublicIpCaptureError{kind, status});
}

}  // namespace

std::string PublicIpCaptureError::text() const {
  switch (kind) {
    case Kind::RequestFailed: return "RequestFailed";
    case Kind::HttpStatus: return fmt::format("HttpStatus({})", status);
    case Kind::InvalidResponse: return "InvalidResponse";
  }
  // Reached only when kind holds a value outside the enumerators.
  return "RequestFailed";
}

std::optional<std::string> parse_ip_address(std::string_view text) {
  // inet_pton needs a terminated string; anything longer than the longest form is no address.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string terminated(text);
  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  // Parsing to binary and printing again gives one spelling per address: "0:0:0:0:0:0:0:1" comes
  // back as "::1".
  if (::inet_pton(AF_INET, terminated.c_str(), &v4) == 1) {
    if (!::inet_ntop(AF_INET, &v4, out, sizeof out)) return std::nullopt;
    return std::string(out);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, terminated.c_str(), &v6) == 1) {
    if (!::inet_ntop(AF_INET6, &v6, out, sizeof out)) return std::nullopt;
    return std::string(out);
  }
  return std::nullopt;
}

std::expected<std::string, PublicIpCaptureError> lookup_public_ip(const http::Client& client, const std::string& url,
                                                                  const std::string& user_agent,
                                                                  std::uint64_t timeout_ms) {
  http::Request request;
  request.url = url;
  request.headers = {{"User-Agent", user_agent}};
  request.timeout = std::chrono::milliseconds(timeout_ms);
  auto response = client.send(std::move(request));
  if (!response) return failure(Kind::RequestFailed);
  const long status = response->status();
  if (status < 200 || status > 299) return failure(Kind::HttpStatus, status);
  // Refuses early when a length is declared. Without one, the limit in the read loop does the
  // work.
  if (auto declared = response->content_length(); declared && *declared > kMaxAnswerBytes) {
    return failure(Kind::InvalidResponse);
  }

  std::string body;
  for (;;) {
    auto chunk = response->read_chunk();
    if (!chunk) return failure(Kind::RequestFailed);
    // A chunk result without a value is the normal end of the body, unlike the read error above.
    if (!*chunk) break;
    // Leaves room for one byte over the limit, enough to notice an overrun. With 60 bytes held,
    // room is 5, so a long chunk brings the body to 65 and is refused, while exactly 64 bytes
    // pass. The body holds at most 64 bytes here, so the subtraction cannot wrap.
    const std::size_t room = kMaxAnswerBytes + 1 - body.size();
    body.append(**chunk, 0, room);
    if (body.size() > kMaxAnswerBytes) return failure(Kind::InvalidResponse);
  }
  if (body.empty() || core::utf8_lossy(body) != body) return failure(Kind::InvalidResponse);
  auto address = parse_ip_address(core::trim_unicode(body));
  if (!address) return failure(Kind::InvalidResponse);
  return std::move(*address);
}

const CaptureSettings& capture_settings(const state::BridgeState& state) {
  // Static, so that the returned reference outlives the call.
  static const CaptureSettings kDefaults;
  const auto provided = state.provided<CaptureSettings>();
  return provided ? *provided : kDefaults;
}

void capture_public_ip(state::BridgeState& state, const http::Client& client, const std::string& lookup_url) {
  const CaptureSettings& settings = capture_settings(state);
  auto result = lookup_public_ip(client, lookup_url, "Taloma/" + settings.app_version, settings.timeout_ms);

  auto locked = state.publicIp.lock();
  if (locked.poisoned) return;
  auto& ip_state = *locked.guard;
  // Set before the early returns below, so that waiters are released after a discarded or failed
  // lookup too.
  ip_state.settled.set(true);
  // Tested under the same hold of the lock that stores the address, and before the result is
  // looked at, so a discarded lookup logs no failure.
  if (ip_state.vpnStartRequested) {
    log::info(kPublicIpTarget, "[network] Discarded public IP because VPN startup was requested");
    return;
  }
  if (!result) {
    log::warn(kPublicIpTarget, "[network] One-time public IP capture failed: {}", result.error().text());
    return;
  }
  ip_state.ip = std::move(*result);
  log::info(kPublicIpTarget, "[network] Cached pre-VPN public IP for this app session");
}

}  // namespace taloma::public_ip
