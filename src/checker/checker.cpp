/*
 * Sends the connectivity checker's GET requests, reduces their answers to small results, and
 * builds the client they can travel through. connectivity_request does the sending and the status
 * check; fetch_checker_json and read_trace_text add a size-capped body read on top of it. The
 * trace and lookup functions then work on the returned text or JSON without any I/O.
 * build_checker_client stands apart and comes first when the system proxy should apply, since a
 * request holds its client by reference and that client must outlive the call.
 */
#include "checker/checker.hpp"

#include <algorithm>
#include <array>

#include "core/encoding.hpp"
#include "core/json_read.hpp"
#include "core/json_util.hpp"
#include "core/url/url.hpp"
#include "http/execute.hpp"

namespace taloma::checker {

using nlohmann::json;

namespace {

// Names are matched exactly and by case, so a name cannot bring extra path segments or a query
// into the address built from it.
constexpr std::array<std::string_view, 3> kListFiles = {"split.json", "reachable.json", "stun.json"};

// The first three headers ask caches not to answer from a stored copy; "Connection: close" asks
// that the connection not be kept for reuse.
const http::Headers& no_cache_headers() {
  static const http::Headers kHeaders = {
      {"Cache-Control", "no-store, no-cache, max-age=0, must-revalidate"},
      {"Pragma", "no-cache"},
      {"Expires", "0"},
      {"Connection", "close"},
  };
  return kHeaders;
}

std::string with_label(std::string_view pattern_head, std::string_view label, std::string_view pattern_tail) {
  std::string text(pattern_head);
  text += label;
  text += pattern_tail;
  return text;
}

// The body up to kMaxBodyBytes; a longer one fails like any unreadable body.
http::HttpResult<std::string> read_bounded(http::Response& response) { return response.read_all(kMaxBodyBytes); }

// A whole-exchange deadline that passed while the body was read is the request's time-out.
core::AppError body_timeout(const ConnectivityRequest& request) {
  // Uses the same code and message as the time-out in connectivity_request, so callers handle one
  // error whether the deadline passed before or during the body.
  return core::make_app_error("API_REQUEST_TIMEOUT", "Connectivity test request timed out",
                              json{{"method", "GET"}, {"url", request.url}, {"timeoutMs", request.timeout.count()}});
}

json string_or_null(const json* value) {
  if (value != nullptr && value->is_string()) return *value;
  return nullptr;
}

// The first key of `keys` present in the object, whatever its value.
const json* first_present(const json& answer, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    if (auto value = core::json_get(answer, key)) return value;
  }
  return nullptr;
}

// contains() comes first because at() on a const value throws for a missing path; it is also false
// when a step on the way is not an object.
const json* pointer_or_null(const json& answer, const char* pointer) {
  const json::json_pointer ptr(pointer);
  return answer.contains(ptr) ? &answer.at(ptr) : nullptr;
}

// Accepts a number or a text: 13335 and "13335" both become "AS13335", while " as13335 " is
// trimmed and keeps its lower-case prefix. Blank text and other types give null.
json asn_text(const json* value) {
  if (value == nullptr) return nullptr;
  std::string text;
  if (value->is_string()) {
    text = std::string(core::trim_unicode(value->get_ref<const std::string&>()));
  } else if (value->is_number()) {
    text = value->dump();
  } else {
    return nullptr;
  }
  if (text.empty()) return nullptr;
  const bool has_prefix = text.size() >= 2 && (text[0] == 'A' || text[0] == 'a') && (text[1] == 'S' || text[1] == 's');
  return has_prefix ? text : "AS" + text;
}

// The key when present (whatever its value), else the pointer.
const json* key_or_pointer(const json& answer, std::string_view key, const char* pointer) {
  if (auto value = core::json_get(answer, key)) return value;
  return pointer_or_null(answer, pointer);
}

// The checker's answers are small; the reader's bounds keep a hostile one from exhausting the
// stack, and its reason never quotes the answer.
std::expected<json, std::string> parse_answer(const std::string& body) { return core::read_json(body, kMaxBodyBytes); }

json trimmed_or_null(const json* value) {
  auto text = core::json_str(value);
  if (!text) return nullptr;
  auto trimmed = core::trim_unicode(*text);
  if (trimmed.empty()) return nullptr;
  return std::string(trimmed);
}

// A colon occurs in neither a host name nor an IPv4 address, so it is enough to tell the kinds
// apart. The host must come without its port.
bool is_ipv6_literal(std::string_view host) { return host.find(':') != std::string_view::npos; }

}  // namespace

core::Status check_list_file_name(std::string_view file_name) {
  if (std::find(kListFiles.begin(), kListFiles.end(), file_name) == kListFiles.end()) {
    return core::app_error("VALIDATION_ERROR", "Invalid connectivity test config filename");
  }
  return {};
}

core::Result<std::string> checker_config_url(std::string_view prefix, std::string_view file_name) {
  if (auto named = check_list_file_name(file_name); !named) return std::unexpected(std::move(named.error()));
  auto base = core::trim_unicode(prefix);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // All trailing slashes are gone by now, so exactly one separates the parts: a prefix ending in
  // "/lists//" with "stun.json" ends in "/lists/stun.json".
  std::string url(base);
  url += '/';
  url += file_name;
  // Validation comes last and judges the joined text, so the prefix needs no check of its own.
  return url::validate_https_url(url);
}

core::Result<http::Response> connectivity_request(const ConnectivityRequest& request) {
  http::Headers headers = {{"Accept", request.accept}};
  if (request.no_cache) {
    const auto& extra = no_cache_headers();
    headers.insert(headers.end(), extra.begin(), extra.end());
  }
  // The time-out must not be negative: the cast to unsigned would turn -1 into an enormous wait.
  const auto timeout_ms = static_cast<std::uint64_t>(request.timeout.count());
  const http::ErrorPair timeout_error{"API_REQUEST_TIMEOUT", "Connectivity test request timed out"};
  const http::ErrorPair network_error{"API_NETWORK_ERROR", "Connectivity test request failed"};
  // The bounded call keeps its deadline running while the body is read, which is why the callers
  // that read a body look for a time-out there too.
  auto response = request.head_only
                      ? http::http_execute(request.client, "GET", request.url, headers, std::nullopt, timeout_ms,
                                           timeout_error, network_error)
                      : http::http_execute_bounded(request.client, "GET", request.url, headers, std::nullopt,
                                                   timeout_ms, timeout_error, network_error);
  if (!response) return std::unexpected(std::move(response.error()));
  const long status = response->status();
  // A redirect answer that reaches this point counts as a failure: 204 passes, 304 does not.
  if (status < 200 || status > 299) {
    return core::app_error("API_HTTP_ERROR", with_label("Connectivity test ", request.label, " response is not successful"),
                           json{{"url", request.url}, {"status", status}});
  }
  return std::move(*response);
}

// The request is taken by value, so setting its Accept header leaves the caller's copy unchanged.
core::Result<json> fetch_checker_json(ConnectivityRequest request) {
  request.accept = "application/json";
  auto response = connectivity_request(request);
  if (!response) return std::unexpected(std::move(response.error()));
  // Shared by the unreadable body and the failed parse, which differ only in the reason. It
  // captures the request by reference and is used only within this call.
  const auto invalid = [&](std::string reason) {
    return core::make_app_error("API_INVALID_RESPONSE",
                                with_label("Connectivity test ", request.label, " response is not valid JSON"),
                                json{{"url", request.url}, {"reason", std::move(reason)}});
  };
  auto body = read_bounded(*response);
  if (!body) {
    // Tested before the general case; otherwise a slow answer would be reported as invalid JSON.
    if (body.error().is_timeout()) return std::unexpected(body_timeout(request));
    return std::unexpected(invalid(body.error().text));
  }
  auto parsed = parse_answer(*body);
  if (!parsed) return std::unexpected(invalid(parsed.error()));
  return std::move(*parsed);
}

core::Result<std::string> read_trace_text(ConnectivityRequest request) {
  auto response = connectivity_request(request);
  if (!response) return std::unexpected(std::move(response.error()));
  auto body = read_bounded(*response);
  if (!body) {
    if (body.error().is_timeout()) return std::unexpected(body_timeout(request));
    return core::app_error("API_INVALID_RESPONSE", "Connectivity test trace response is not valid text",
                           json{{"url", request.url}, {"reason", body.error().text}});
  }
  // The text later goes into a JSON value, and nlohmann::json by default throws when it writes out
  // invalid UTF-8.
  return core::utf8_lossy(*body);
}

// Picks "ip" and "loc" out of key=value lines and keeps the full text in raw. Lines without "=" or
// with a blank value are skipped, and a repeated key takes its last non-blank value: "loc=DE",
// "loc=", "loc=FR" gives FR.
TraceResult parse_trace_text(std::string_view text) {
  TraceResult result;
  result.raw = std::string(text);
  std::size_t start = 0;
  // The last line may lack a newline: for "a=b" the end becomes 3 and start 4, which ends the
  // loop. A start equal to the size is still valid for substr and yields an empty line.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    start = end + 1;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Splitting at the first "=" leaves later ones in the value, so "k=a=b" gives "a=b". Trimming
    // also removes the carriage return of a CRLF line.
    auto key = core::trim_unicode(line.substr(0, eq));
    auto value = core::trim_unicode(line.substr(eq + 1));
    if (value.empty()) continue;
    if (key == "ip") result.ip = std::string(value);
    if (key == "loc") result.loc = std::string(value);
  }
  return result;
}

json trace_result_json(const TraceResult& result) {
  return json{{"ip", core::optional_string_json(result.ip)},
              {"loc", core::optional_string_json(result.loc)},
              {"raw", result.raw}};
}

// Where several keys are tried, presence decides and the type is checked afterwards: an "isp"
// holding the number 5 gives null and does not fall back to "organization".
json ip_lookup_result(const json& answer) {
  return json{
      {"asn", asn_text(key_or_pointer(answer, "asn", "/as/number"))},
      {"asnOrganization", trimmed_or_null(key_or_pointer(answer, "asn_organization", "/as/organization"))},
      {"country", string_or_null(core::json_get(answer, "country"))},
      {"countryCode", string_or_null(first_present(answer, {"country_code", "countryCode"}))},
      {"isp", string_or_null(first_present(answer, {"isp", "organization"}))},
      {"organization", string_or_null(core::json_get(answer, "organization"))},
      {"region", string_or_null(first_present(answer, {"region", "region_name", "regionName"}))},
  };
}

json ipv6_lookup_result(const json& answer) {
  auto ip = trimmed_or_null(core::json_get(answer, "ip"));
  // The colon is the whole test; the text is not parsed as an address.
  if (ip.is_string() && ip.get_ref<const std::string&>().find(':') != std::string::npos) return json{{"ip", ip}};
  return json{{"ip", nullptr}};
}

std::string proxy_url(std::string_view scheme, std::string_view host, std::uint16_t port) {
  std::string url(scheme);
  url += "://";
  // Without brackets the colons of an IPv6 literal would run into the one before the port. A host
  // that already has them is left alone, and front() is valid because a colon was found.
  if (is_ipv6_literal(host) && host.front() != '[') {
    url += '[';
    url += host;
    url += ']';
  } else {
    url += host;
  }
  url += ':';
  url += std::to_string(port);
  return url;
}

// The first enabled setting wins, in the order SOCKS, secure web, web. Missing or unusable
// settings fall back to the base client, but once a proxy address has been formed, a failure is
// returned as an error, so a test does not silently take another route than the system's.
core::Result<http::Client> build_checker_client(const http::Client& base, platform::SystemProxy* reader) {
  if (reader == nullptr) return base;
  auto settings = reader->read_settings();
  if (!settings) return base;

  const platform::ProxySetting* chosen = nullptr;
  std::string_view scheme;
  if (settings->socks.enabled) {
    chosen = &settings->socks;
    // Host names are resolved by the proxy, as the system's own SOCKS clients do.
    scheme = "socks5h";
  } else if (settings->secure_web.enabled) {
    chosen = &settings->secure_web;
    // The scheme says how the proxy itself is spoken to, not the target, so the secure web proxy
    // gets "http" as well.
    scheme = "http";
  } else if (settings->web.enabled) {
    chosen = &settings->web;
    scheme = "http";
  } else {
    return base;
  }
  auto host = core::trim_unicode(chosen->host);
  // A blank host or port 0 counts as no proxy at all; the settings further down the order are not
  // tried.
  if (host.empty() || chosen->port == 0) return base;

  const std::string address = proxy_url(scheme, host, chosen->port);
  // The parse is only a check, since the builder receives the text itself. The error leaves the
  // address out.
  auto parsed = url::parse(address);
  if (!parsed || !parsed->host || parsed->host->empty()) {
    return core::app_error("CHECKER_PROXY_CONFIG_INVALID",
                           "Failed to apply the detected system proxy to the connectivity test",
                           json{{"reason", "invalid proxy address"}});
  }

  // The new client starts from the builder's defaults, so whatever should follow the base client
  // must be copied here: https_only, the redirect policy and the CA bundle path.
  const auto& options = base.options();
  http::ClientBuilder builder;
  builder.https_only(options.https_only).redirect(options.redirect).proxy(address);
  if (settings->bypass) builder.no_proxy(*settings->bypass);
  if (options.ca_bundle_path) builder.ca_bundle_path(*options.ca_bundle_path);
  auto client = builder.build();
  if (!client) {
    return core::app_error("CHECKER_PROXY_CLIENT_BUILD_FAILED",
                           "Failed to build a connectivity test client for the detected system proxy",
                           json{{"reason", client.error().message}});
  }
  return std::move(*client);
}

}  // namespace taloma::checker
