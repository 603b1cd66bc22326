#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.hpp"

namespace taloma::url {

// Scheme, host and port of a special URL, or an opaque origin that equals only its own copies.
class Origin {
 public:
  static Origin tuple(std::string scheme, std::string host, std::optional<std::uint16_t> port);
  static Origin opaque();

  bool is_opaque() const { return opaque_id_ != 0; }
  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  // None when the URL used its scheme's default port.
  std::optional<std::uint16_t> port() const { return port_; }

  // "scheme://host[:port]", or "null" for an opaque origin.
  std::string serialize() const;

  // Same origin: equal tuples, or the very same opaque origin.
  friend bool operator==(const Origin& a, const Origin& b) {
    if (a.is_opaque() || b.is_opaque()) return a.opaque_id_ == b.opaque_id_;
    return a.scheme_ == b.scheme_ && a.host_ == b.host_ && a.port_ == b.port_;
  }

 private:
  std::string scheme_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::uint64_t opaque_id_ = 0;
};

// A parsed URL record. Components are stored already percent-encoded.
struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;   // serialised host; "" is the empty host
  std::optional<std::uint16_t> port;  // none when absent or equal to the scheme's default
  std::vector<std::string> path;      // segments of a hierarchical path
  std::optional<std::string> opaque_path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool is_special() const;
  bool has_opaque_path() const { return opaque_path.has_value(); }

  std::string href() const;
  std::string protocol() const;
  std::string get_username() const { return username; }
  std::string get_password() const { return password; }
  std::string get_host() const;
  std::string hostname() const;
  std::string get_port() const;
  std::string pathname() const;
  std::string search() const;
  std::string hash() const;
  Origin origin() const;

  bool operator==(const Url&) const = default;
};

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80, "wss" 443, "ftp" 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses `input` (UTF-8), resolving it against `base` when given; none on failure.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);
std::optional<Url> parse(std::string_view input, const Url& base);

// Trimmed, parsed, https-only URL text in its normalised form; VALIDATION_ERROR otherwise.
core::Result<std::string> validate_https_url(std::string_view text);

}  // namespace taloma::url
