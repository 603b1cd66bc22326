#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace taloma::http {

// The redirect decision handed to a client. Strict: every hop must stay on the origin of the
// exchange's first URL. Lenient: that holds only when the first URL is http; from an https
// start any https target is followed.
struct RedirectPolicy {
  bool strict = false;

  bool operator==(const RedirectPolicy&) const = default;
};

RedirectPolicy redirect_policy(bool strict);

// chain: the URLs already requested in this exchange, the first request's URL first.
// Succeeds when the redirect to `target` may be followed; otherwise the refusal's message
// ("Too many redirects" or "Unsafe redirect refused").
std::expected<void, std::string> check_redirect(bool strict, const std::vector<std::string>& chain,
                                                std::string_view target);

}  // namespace taloma::http
