#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/url/url.hpp"

namespace taloma::http::detail {

// The parts of a parsed URL the client needs: the text to send and the origin.
struct UrlParts {
  url::Url record;
  std::string href;    // serialised, without fragment
  std::string scheme;  // lower case, no ":"
  std::string host;

  bool same_origin(const UrlParts& other) const { return record.origin() == other.record.origin(); }
};

// Parses `input`, relative to `base` when given. None when either does not parse.
std::optional<UrlParts> parse_url(std::string_view input, std::optional<std::string_view> base = std::nullopt);

}  // namespace taloma::http::detail
