/*
 * Prepares an HTML page for delivery by filling its nonce placeholders and building the
 * Content-Security-Policy header that names the same nonces. The replacement step records each
 * nonce it inserts, and those lists then feed the header, so page and header have to be delivered
 * together. Each delivery starts from a new copy of the release policy, so no nonce carries over
 * to the next one.
 */
#include "webui/security_policy.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "core/encoding.hpp"

namespace taloma::webui {

namespace {

// Compares whole sources, not substrings: in "'self' data:" a search for "data" finds nothing,
// while "data:" matches.
bool has_source(std::string_view sources, std::string_view source) {
  std::size_t pos = 0;
  while (pos < sources.size()) {
    // At the last source find returns npos; clamping it to the length makes pos pass the end and
    // stops the loop.
    const std::size_t end = std::min(sources.find(' ', pos), sources.size());
    if (sources.substr(pos, end - pos) == source) return true;
    pos = end + 1;
  }
  return false;
}

void append_source(std::string& sources, std::string_view source) {
  if (!sources.empty()) sources += ' ';
  sources += source;
}

// A list that already holds 'self' at any position is left unchanged.
void ensure_self_first(std::string& sources) {
  if (!has_source(sources, "'self'")) sources = sources.empty() ? "'self'" : "'self' " + sources;
}

// Replaces each placeholder with its own nonce; collects the nonces in order.
core::Status replace_placeholders(std::string& html, std::string_view placeholder,
                                  const NonceSource& nonces, std::vector<std::string>& used) {
  std::size_t pos = 0;
  while ((pos = html.find(placeholder, pos)) != std::string::npos) {
    // Calling an empty std::function would throw, so a missing source is treated like one that
    // failed.
    std::optional<std::string> nonce = nonces ? nonces() : std::nullopt;
    if (!nonce) {
      return core::app_error("PAGE_NONCE_UNAVAILABLE", "Failed to draw a page nonce",
                             nlohmann::json{{"reason", "entropy source failed"}});
    }
    html.replace(pos, placeholder.size(), *nonce);
    // Resumes after the inserted nonce, so its own text is not searched for the placeholder.
    pos += nonce->size();
    used.push_back(std::move(*nonce));
  }
  return {};
}

}  // namespace

ContentSecurityPolicy release_content_security_policy() {
  return {
      {"base-uri", "'none'"},
      {"connect-src", "'self'"},
      {"default-src", "'self'"},
      {"font-src", "'self' data:"},
      {"form-action", "'none'"},
      {"frame-src", "'none'"},
      {"img-src", "'self' data: blob: https: http:"},
      {"object-src", "'none'"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"worker-src", "'none'"},
  };
}

std::string serialize_content_security_policy(const ContentSecurityPolicy& policy) {
  std::string out;
  // The map is ordered by directive name, so the header begins "base-uri 'none'; connect-src
  // 'self'; default-src 'self'".
  for (const auto& [name, sources] : policy) {
    if (!out.empty()) out += "; ";
    out += name;
    out += ' ';
    out += sources;
  }
  return out;
}

std::string content_security_policy(std::span<const std::string> style_nonces,
                                    std::span<const std::string> script_nonces,
                                    std::span<const std::string_view> script_hashes) {
  ContentSecurityPolicy policy = release_content_security_policy();
  std::string& style = policy["style-src"];
  // With nonce 42 the list becomes "'self' 'unsafe-inline' 'nonce-42'". Browsers that support
  // nonces ignore 'unsafe-inline' once a nonce is listed, so inline style elements then need it.
  for (const std::string& nonce : style_nonces) append_source(style, "'nonce-" + nonce + "'");
  ensure_self_first(style);

  std::string& script = policy["script-src"];
  for (const std::string& nonce : script_nonces) append_source(script, "'nonce-" + nonce + "'");
  ensure_self_first(script);
  for (std::string_view hash : script_hashes) append_source(script, hash);

  return serialize_content_security_policy(policy);
}

std::optional<std::string> generate_nonce() {
  std::array<std::uint8_t, sizeof(std::uint64_t)> raw{};
  if (!core::fill_random(raw)) return std::nullopt;
  std::uint64_t value = 0;
  std::memcpy(&value, raw.data(), raw.size());
  // Decimal digits need no escaping in an HTML attribute or in the header.
  return std::to_string(value);
}

core::Result<HtmlDelivery> prepare_html_delivery(std::string_view html,
                                                 std::span<const std::string_view> script_hashes,
                                                 const NonceSource& nonces) {
  HtmlDelivery delivery;
  delivery.html = std::string(html);
  if (auto status = replace_placeholders(delivery.html, kStyleNoncePlaceholder, nonces,
                                         delivery.style_nonces);
      !status) {
    return std::unexpected(status.error());
  }
  if (auto status = replace_placeholders(delivery.html, kScriptNoncePlaceholder, nonces,
                                         delivery.script_nonces);
      !status) {
    return std::unexpected(status.error());
  }
  // Built after both replacements, because only then are the nonce lists complete.
  delivery.content_security_policy =
      content_security_policy(delivery.style_nonces, delivery.script_nonces, script_hashes);
  return delivery;
}

}  // namespace taloma::webui
