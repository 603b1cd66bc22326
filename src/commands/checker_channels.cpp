/*
 * Runs the page's network checks: a config download, a trace, a timed probe and two address
 * lookups. Each handler turns the page's text or a configured address into a checked URL before
 * sending anything, and returns the first error it meets. The config and lookup handlers use the
 * external client directly, while trace and probe build a client from it together with the system
 * proxy reader. The checker functions do the requests and shape the answers.
 */
#include "commands/checker_channels.hpp"

#include <chrono>

#include "checker/checker.hpp"
#include "core/json_util.hpp"
#include "core/url/url.hpp"
#include "http/form.hpp"
#include "runtime_config/runtime_config.hpp"

namespace taloma::commands {

using nlohmann::json;

namespace {

// A payload that is not an object fails like a missing key.
core::Result<std::string> string_field(const json& payload, std::string_view key, std::string_view message) {
  auto value = core::json_get(payload, key);
  if (value == nullptr || !value->is_string()) return core::app_error("VALIDATION_ERROR", message);
  return value->get<std::string>();
}

// The system proxy reader the application was built with; none means direct requests.
platform::SystemProxy* proxy_reader(const ChannelCall& call) {
  // The counted handle ends with this statement, so the plain pointer stays valid only while the
  // application keeps its managed reader.
  return call.app.try_state<platform::SystemProxy>().get();
}

core::Result<json> get_config(const ChannelCall& call) {
  const auto& client = http::get_external_client();
  auto filename = string_field(call.payload, "filename", "filename must be a string");
  if (!filename) return std::unexpected(std::move(filename.error()));
  // The name becomes part of a URL under the configured prefix, so it is checked alone before the
  // two are joined. A refused name ends the call before the configuration is read.
  if (auto named = checker::check_list_file_name(*filename); !named) {
    return std::unexpected(std::move(named.error()));
  }
  auto config = runtime_config::runtime_app_config(call.state);
  if (!config) return std::unexpected(std::move(config.error()));
  auto url = checker::checker_config_url(config->checkerJsonPrefix, *filename);
  if (!url) return std::unexpected(std::move(url.error()));
  return checker::fetch_checker_json({.client = client, .url = std::move(*url), .accept = {}, .label = "config"});
}

core::Result<json> trace(const ChannelCall& call) {
  const auto& base = http::get_external_client();
  auto raw = string_field(call.payload, "url", "url must be a string");
  if (!raw) return std::unexpected(std::move(raw.error()));
  // The address comes from the page, so it has to pass the HTTPS check before a client is built
  // for it.
  auto url = url::validate_https_url(*raw);
  if (!url) return std::unexpected(std::move(url.error()));
  auto client = checker::build_checker_client(base, proxy_reader(call));
  if (!client) return std::unexpected(std::move(client.error()));
  // Caching is turned off because a stored answer would describe an earlier connection rather than
  // the present one.
  auto text = checker::read_trace_text(
      {.client = *client, .url = std::move(*url), .accept = "text/plain", .label = "trace", .no_cache = true});
  if (!text) return std::unexpected(std::move(text.error()));
  return checker::trace_result_json(checker::parse_trace_text(*text));
}

core::Result<json> probe(const ChannelCall& call) {
  const auto& base = http::get_external_client();
  auto raw = string_field(call.payload, "url", "url must be a string");
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto url = url::validate_https_url(*raw);
  if (!url) return std::unexpected(std::move(url.error()));
  auto client = checker::build_checker_client(base, proxy_reader(call));
  if (!client) return std::unexpected(std::move(client.error()));
  // The clock starts after validation and client building, so durationMs leaves out that
  // preparation. A steady clock is needed because the wall clock can be set back or forward during
  // the request.
  const auto started = std::chrono::steady_clock::now();
  auto response = checker::connectivity_request({.client = *client,
                                                 .url = std::move(*url),
                                                 .accept = "*/*",
                                                 .label = "probe",
                                                 .no_cache = true,
                                                 .head_only = true});
  if (!response) return std::unexpected(std::move(response.error()));
  // Taken before the response is dropped, so ending the transfer does not add to the measured
  // time.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // Dropping the response ends the transfer; the body is never read.
  { auto drop = std::move(*response); }
  // The cast cuts toward zero: 12.9 ms is reported as 12, and anything under one millisecond as 0.
  // The clamp keeps a negative count from wrapping into a huge unsigned number.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return json{{"durationMs", static_cast<std::uint64_t>(ms < 0 ? 0 : ms)}};
}

core::Result<json> lookup_ip(const ChannelCall& call) {
  const auto& client = http::get_external_client();
  // A missing or non-string ip leaves the view empty and so gets the same message as a blank text.
  // The view depends on the text behind ip, which therefore has to stay in scope until the
  // encoding is done.
  auto ip = core::json_str(core::json_get(call.payload, "ip"));
  const auto trimmed = ip ? core::trim_unicode(*ip) : std::string_view{};
  if (trimmed.empty()) return core::app_error("VALIDATION_ERROR", "ip must be a non-empty string");
  // Encoding keeps the page's text from adding URL syntax of its own. In form encoding a colon
  // becomes %3A, so ::1 is appended as %3A%3A1.
  const std::string encoded = http::form_urlencode(trimmed);
  auto config = runtime_config::runtime_app_config(call.state);
  if (!config) return std::unexpected(std::move(config.error()));
  // The check runs on the joined text, so prefix and value are judged as one address. Trimming the
  // prefix keeps a trailing blank from landing in the middle of it.
  auto url = url::validate_https_url(std::string(core::trim_unicode(config->checkerIpLookupUrlPrefix)) + encoded);
  if (!url) return std::unexpected(std::move(url.error()));
  auto answer = checker::fetch_checker_json({.client = client, .url = std::move(*url), .accept = {}, .label = "IP lookup"});
  if (!answer) return std::unexpected(std::move(answer.error()));
  return checker::ip_lookup_result(*answer);
}

core::Result<json> lookup_ipv6(const ChannelCall& call) {
  const auto& client = http::get_external_client();
  auto config = runtime_config::runtime_app_config(call.state);
  if (!config) return std::unexpected(std::move(config.error()));
  auto url = url::validate_https_url(config->checkerIpv6LookupUrl);
  if (!url) return std::unexpected(std::move(url.error()));
  // The request names no address, so its answer depends on the connection of the moment and must
  // not come from a cache. The lookup of a given ip leaves this flag at its default.
  auto answer = checker::fetch_checker_json(
      {.client = client, .url = std::move(*url), .accept = {}, .label = "IPv6 lookup", .no_cache = true});
  if (!answer) return std::unexpected(std::move(answer.error()));
  return checker::ipv6_lookup_result(*answer);
}

}  // namespace

void register_checker_channels(ChannelTable& table) {
  table.add("checker:getConfig", get_config);
  table.add("checker:trace", trace);
  table.add("checker:probe", probe);
  table.add("checker:lookupIp", lookup_ip);
  table.add("checker:lookupIpv6", lookup_ipv6);
}

}  // namespace taloma::commands
