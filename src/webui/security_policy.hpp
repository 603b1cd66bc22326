#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.hpp"

namespace taloma::webui {

// Directive name -> its sources, separated by blanks.
using ContentSecurityPolicy = std::map<std::string, std::string, std::less<>>;

inline constexpr std::string_view kStyleNoncePlaceholder = "__WEVRA_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__WEVRA_SCRIPT_NONCE__";

// The eleven directives the page is delivered under. connect-src is only 'self': the IPC
// travels through a script message handler (or the page's own origin), never a network origin.
ContentSecurityPolicy release_content_security_policy();

// "name sources; name sources"
std::string serialize_content_security_policy(const ContentSecurityPolicy& policy);

// The header value for one HTML delivery: the release policy, the nonces of this delivery
// added to style-src and script-src, and the script hashes appended to script-src.
std::string content_security_policy(std::span<const std::string> style_nonces,
                                    std::span<const std::string> script_nonces,
                                    std::span<const std::string_view> script_hashes);

// A random unsigned 64-bit number from the operating system's entropy source, in decimal;
// none when the source fails.
std::optional<std::string> generate_nonce();

using NonceSource = std::function<std::optional<std::string>()>;

struct HtmlDelivery {
  std::string html;
  std::string content_security_policy;
  std::vector<std::string> style_nonces;
  std::vector<std::string> script_nonces;
};

// Replaces every nonce placeholder with a fresh nonce and builds the matching header.
// Fails only when no nonce can be drawn.
core::Result<HtmlDelivery> prepare_html_delivery(std::string_view html,
                                                 std::span<const std::string_view> script_hashes,
                                                 const NonceSource& nonces = generate_nonce);

}  // namespace taloma::webui
