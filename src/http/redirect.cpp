/*
 * Decides whether a redirect may be followed, from the URLs requested so far and the new target; a
 * URL that does not parse is refused.
 */
#include "http/redirect.hpp"

#include "http/url_parts.hpp"

namespace taloma::http {

RedirectPolicy redirect_policy(bool strict) { return RedirectPolicy{strict}; }

std::expected<void, std::string> check_redirect(bool strict, const std::vector<std::string>& chain,
                                                std::string_view target) {
  // The chain includes the first URL, so nine redirects can pass and the tenth is refused.
  if (chain.size() >= 10) return std::unexpected(std::string("Too many redirects"));
  if (chain.empty()) return std::unexpected(std::string("Unsafe redirect refused"));
  const auto start = detail::parse_url(chain.front());
  const auto next = detail::parse_url(target);
  if (!start || !next) return std::unexpected(std::string("Unsafe redirect refused"));
  if (start->scheme == "https" && next->scheme != "https") {
    return std::unexpected(std::string("Unsafe redirect refused"));
  }
  // The comparison is with the first URL, not the latest hop.
  if (strict || start->scheme == "http") {
    if (!start->same_origin(*next)) return std::unexpected(std::string("Unsafe redirect refused"));
  }
  return {};
}

}  // namespace taloma::http
