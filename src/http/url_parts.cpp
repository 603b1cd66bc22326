/*
 * Resolves a URL text, against a base if one is given, into the record, request text and host that
 * callers read.
 */
#include "http/url_parts.hpp"

namespace taloma::http::detail {

std::optional<UrlParts> parse_url(std::string_view input, std::optional<std::string_view> base) {
  std::optional<url::Url> parsed;
  if (base) {
    const auto base_url = url::parse(*base);
    if (!base_url) return std::nullopt;
    parsed = url::parse(input, *base_url);
  } else {
    parsed = url::parse(input);
  }
  if (!parsed) return std::nullopt;
  UrlParts parts;
  parts.record = *parsed;
  parts.record.fragment.reset();
  parts.href = parts.record.href();
  parts.scheme = parts.record.scheme;
  parts.host = parts.record.host.value_or("");
  return parts;
}

}  // namespace taloma::http::detail
