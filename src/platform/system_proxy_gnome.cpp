/*
 * Reads and switches off GNOME's proxy settings by running gsettings. A read takes one recursive
 * listing, splits it into a map from "schema.key" to the value's text, then parses the GVariant
 * text of the keys it needs. The parsers answer nullopt for text they cannot read, and the listing
 * parser decides whether that is an error or a default. Switching off runs separate writes and
 * reports the first failure. No settings are kept between calls.
 */
#include "platform/system_proxy_gnome.hpp"

#include <array>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "core/command.hpp"
#include "core/encoding.hpp"
#include "core/json_util.hpp"

namespace taloma::platform {

namespace {

// Each write; the start-up recovery blocks the main thread for these.
constexpr std::uint32_t kGsettingsTimeoutSecs = 5;

// The result is a view into the caller's text and must not outlive it. Text of blanks alone gives
// an empty view.
std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// One quoted string at the front of `text`; advances past it.
std::optional<std::string> take_quoted(std::string_view& text) {
  if (text.empty() || (text.front() != '\'' && text.front() != '"')) return std::nullopt;
  const char quote = text.front();
  std::string out;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    // An escaped quote stands for itself and does not end the string: 'a\'b' gives a'b.
    if (c == '\\' && i + 1 < text.size()) {
      const char e = text[++i];
      switch (e) {
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        default: out.push_back(e); break;
      }
    } else if (c == quote) {
      // The caller's view moves only here, once the closing quote is found, so an unterminated
      // string leaves it untouched. From 'a', 'b' it is left at the comma.
      text.remove_prefix(i + 1);
      return out;
    } else {
      out.push_back(c);
    }
  }
  return std::nullopt;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  text = trim_spaces(text);
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so the end check refuses 8080x. Parsing
  // into an int lets 70000 be seen as out of range before the cast could wrap it.
  if (ec != std::errc{} || end != text.data() + text.size() || value < 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<std::string> parse_gvariant_string(std::string_view text) {
  text = trim_spaces(text);
  auto value = take_quoted(text);
  // Text after the closing quote refuses the whole value: 'none' x is not read as none.
  if (!value || !trim_spaces(text).empty()) return std::nullopt;
  return value;
}

std::optional<std::vector<std::string>> parse_gvariant_string_array(std::string_view text) {
  text = trim_spaces(text);
  // GVariant prints an empty string array with its type, @as [], because no element shows it.
  if (text.starts_with("@as")) text = trim_spaces(text.substr(3));
  if (text.empty() || text.front() != '[') return std::nullopt;
  text.remove_prefix(1);
  std::vector<std::string> items;
  for (;;) {
    text = trim_spaces(text);
    // Only an array without items may close here. In ['a',] the bracket after the comma finds one
    // item already, goes on to take_quoted and is refused.
    if (!text.empty() && text.front() == ']' && items.empty()) break;
    auto item = take_quoted(text);
    if (!item) return std::nullopt;
    items.push_back(std::move(*item));
    text = trim_spaces(text);
    if (!text.empty() && text.front() == ',') {
      text.remove_prefix(1);
      continue;
    }
    if (!text.empty() && text.front() == ']') break;
    return std::nullopt;
  }
  // Both ways out of the loop leave the closing bracket at the front.
  text.remove_prefix(1);
  if (!trim_spaces(text).empty()) return std::nullopt;
  return items;
}

core::Result<SystemProxySettings> parse_gnome_proxy_listing(std::string_view listing) {
  // "schema key value" per line; values of the keys we read are strings, integers and arrays.
  std::map<std::string, std::string, std::less<>> values;
  std::size_t start = 0;
  while (start < listing.size()) {
    auto end = listing.find('\n', start);
    if (end == std::string_view::npos) end = listing.size();
    auto line = listing.substr(start, end - start);
    start = end + 1;
    // Only the first two spaces split a line, as a value may hold spaces itself:
    // "org.gnome.system.proxy ignore-hosts ['a', 'b']" gives the key
    // org.gnome.system.proxy.ignore-hosts and the value ['a', 'b']. Lines with fewer spaces are
    // skipped.
    const auto first = line.find(' ');
    if (first == std::string_view::npos) continue;
    const auto second = line.find(' ', first + 1);
    if (second == std::string_view::npos) continue;
    std::string key(line.substr(0, first));
    key += '.';
    key += line.substr(first + 1, second - first - 1);
    values[key] = std::string(line.substr(second + 1));
  }
  const auto get = [&](std::string_view key) -> const std::string* {
    auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
  };
  // The mode is the one key that must be present and readable; the others fall back to an empty
  // host, port 0 or no bypass list.
  const auto* mode_text = get("org.gnome.system.proxy.mode");
  if (mode_text == nullptr) return core::app_error("SYSTEM_PROXY_READ_FAILED", "GNOME proxy settings are not available");
  const auto mode = parse_gvariant_string(*mode_text);
  if (!mode) return core::app_error("SYSTEM_PROXY_READ_FAILED", "GNOME proxy mode is unreadable");

  SystemProxySettings settings;
  settings.service = std::string(kGnomeProxyService);
  const bool manual = *mode == "manual";
  const auto read_proxy = [&](std::string_view schema) {
    ProxySetting proxy;
    const std::string prefix = "org.gnome.system.proxy." + std::string(schema);
    if (const auto* host = get(prefix + ".host")) proxy.host = parse_gvariant_string(*host).value_or("");
    if (const auto* port = get(prefix + ".port")) proxy.port = parse_port(*port).value_or(0);
    // A host stored while the mode is not manual is still returned, but not as enabled.
    proxy.enabled = manual && !proxy.host.empty();
    return proxy;
  };
  settings.socks = read_proxy("socks");
  settings.secure_web = read_proxy("https");
  settings.web = read_proxy("http");
  if (const auto* hosts = get("org.gnome.system.proxy.ignore-hosts")) {
    // Text that utf8_lossy would change is not taken, which leaves bypass unset. A readable empty
    // array differs from that: it sets bypass to an empty string.
    if (auto list = parse_gvariant_string_array(*hosts); list && core::utf8_lossy(*hosts) == *hosts) {
      std::string joined;
      for (const auto& host : *list) {
        if (host.empty()) continue;
        if (!joined.empty()) joined += ',';
        joined += host;
      }
      settings.bypass = std::move(joined);
    }
  }
  return settings;
}

GnomeSystemProxy::GnomeSystemProxy(std::string gsettings_program) : program_(std::move(gsettings_program)) {}

core::Result<SystemProxySettings> GnomeSystemProxy::read_settings() {
  core::Command command(program_, {"list-recursively", "org.gnome.system.proxy"});
  command.stdin_null = true;
  auto output = core::run_command_with_timeout(std::move(command), 10);
  if (!output) return core::app_error("SYSTEM_PROXY_READ_FAILED", "Failed to run gsettings");
  if (!core::exited_with(*output, 0)) {
    return core::app_error("SYSTEM_PROXY_READ_FAILED", "gsettings could not read the proxy settings");
  }
  return parse_gnome_proxy_listing(output->stdout_bytes);
}

core::Status GnomeSystemProxy::disable() {
  // The inner quotes of 'none' belong to the GVariant string that gsettings parses. The mode comes
  // first because it is what the read above takes enabled from, for all three proxies at once.
  static constexpr std::array<std::array<std::string_view, 3>, 2> kSettings = {{
      {"org.gnome.system.proxy", "mode", "'none'"},
      {"org.gnome.system.proxy.http", "enabled", "false"},
  }};
  std::optional<std::string> failure;
  // The writes run one after the other, so their timeouts add up: 2 of 5 s each, about 10 s at
  // worst.
  for (const auto& [schema, key, value] : kSettings) {
    core::Command command(program_, {"set", std::string(schema), std::string(key), std::string(value)});
    command.stdin_null = true;
    auto output = core::run_command_with_timeout(std::move(command), kGsettingsTimeoutSecs);
    // The write has already run by now; after an earlier failure only its outcome is dropped, so
    // the first reason is the one reported.
    if (failure) continue;
    const std::string what = fmt::format("gsettings set {} {} {}", schema, key, value);
    if (!output) {
      failure = what + " did not run to its end";
    } else if (!core::exited_with(*output, 0)) {
      auto code = core::exit_code(*output);
      failure = fmt::format("{} {}: {}", what, code ? fmt::format("exited with status {}", *code) : "was killed",
                            core::trim_unicode(core::utf8_lossy(output->stderr_bytes)));
    }
  }
  if (failure) return std::unexpected(system_proxy_disable_failed(*failure));
  return {};
}

}  // namespace taloma::platform
