/*
 * Turns a method, URL, headers and optional JSON body into one client request, and turns a failed
 * send into the error pair the caller supplied. Both public functions forward to the same helper
 * and differ in one flag, which picks the deadline field that is set. A response is handed back
 * whatever its status, with its body still unread.
 */
#include "http/execute.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

namespace taloma::http {

namespace {

// Only the incoming name is lowered, so kName has to stay in lower case. The size test comes first
// because std::equal here reads as many characters of kName as the name has.
bool is_content_type(std::string_view name) {
  static constexpr std::string_view kName = "content-type";
  return name.size() == kName.size() &&
         std::equal(name.begin(), name.end(), kName.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

core::Result<Response> execute(const Client& client, std::string_view method, std::string_view url,
                               const Headers& headers, const std::optional<nlohmann::json>& body,
                               std::uint64_t timeout_ms, bool whole_exchange, const ErrorPair& timeout_error,
                               const ErrorPair& network_error) {
  Request request;
  request.method = std::string(method);
  request.url = std::string(url);
  request.headers = headers;
  // An engaged optional holding JSON null is still a body and is sent as the text null.
  if (body) {
    request.body = body->dump();
    // A content type from the caller wins in any spelling, so the header is not sent twice.
    if (std::none_of(headers.begin(), headers.end(), [](const auto& h) { return is_content_type(h.first); })) {
      request.headers.emplace_back("content-type", "application/json");
    }
  } else if (method == "POST") {
    request.headers.emplace_back("content-length", "0");
  }
  // Clamp so that huge values still make a valid, effectively unlimited deadline.
  const std::uint64_t capped = std::min<std::uint64_t>(timeout_ms, std::uint64_t{1} << 40);
  // 2^40 ms is about 34 years and fits the signed count; a larger uint64 value could turn negative
  // in the cast. The error details below report the caller's unclamped timeout_ms.
  const auto deadline = std::chrono::milliseconds(static_cast<std::int64_t>(capped));
  if (whole_exchange) {
    request.timeout = deadline;
  } else {
    request.head_timeout = deadline;
  }

  auto response = client.send(std::move(request));
  if (response) return std::move(*response);
  if (response.error().is_timeout()) {
    return core::app_error(timeout_error.code, timeout_error.message,
                           nlohmann::json{{"method", method}, {"url", url}, {"timeoutMs", timeout_ms}});
  }
  return core::app_error(network_error.code, network_error.message,
                         nlohmann::json{{"method", method}, {"url", url}, {"reason", response.error().text}});
}

}  // namespace

core::Result<Response> http_execute(const Client& client, std::string_view method, std::string_view url,
                                    const Headers& headers, const std::optional<nlohmann::json>& body,
                                    std::uint64_t timeout_ms, const ErrorPair& timeout_error,
                                    const ErrorPair& network_error) {
  return execute(client, method, url, headers, body, timeout_ms, false, timeout_error, network_error);
}

core::Result<Response> http_execute_bounded(const Client& client, std::string_view method, std::string_view url,
                                            const Headers& headers, const std::optional<nlohmann::json>& body,
                                            std::uint64_t timeout_ms, const ErrorPair& timeout_error,
                                            const ErrorPair& network_error) {
  return execute(client, method, url, headers, body, timeout_ms, true, timeout_error, network_error);
}

}  // namespace taloma::http
