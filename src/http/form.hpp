#pragma once

#include <string>
#include <string_view>

namespace taloma::http {

// application/x-www-form-urlencoded bytes of `text`: ASCII letters, digits and "*-._" kept,
// a space as "+", every other byte as %XX with upper-case hex digits.
std::string form_urlencode(std::string_view text);

}  // namespace taloma::http
