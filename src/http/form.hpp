#pragma once

#include <string>
#include <string_view>

namespace taloma::http {

// application/x-www-form-urlencoded bytes of `text`: ASCII letters, digits and "*-._" kept,
// a space as "+", every other byte as %XX with upper-case hex digits.
std::string form_urlencode(std::string_view text);

// One path segment: the unreserved bytes (ASCII letters, digits and "-._~") kept, every other
// byte as %XX with upper-case hex digits, a space as %20. Servers decode "%20" in a path but keep
// a "+" as it is, so form encoding has no place there.
std::string percent_encode_path_segment(std::string_view text);

}  // namespace taloma::http
