#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "http/client.hpp"

namespace taloma::http {

// The code and message a caller wants for one kind of failure.
struct ErrorPair {
  std::string code;
  std::string message;
};

// Sends one request and waits for its response head with a deadline of timeout_ms; the body
// is read later by the caller and not covered by that deadline. The status is not judged.
// Failures: the deadline passed -> timeout_error with details {"method","url","timeoutMs"};
// anything else (bad URL or header, scheme refused, connection, TLS, redirect refused,
// cancellation) -> network_error with details {"method","url","reason"}.
core::Result<Response> http_execute(const Client& client, std::string_view method, std::string_view url,
                                    const Headers& headers, const std::optional<nlohmann::json>& body,
                                    std::uint64_t timeout_ms, const ErrorPair& timeout_error,
                                    const ErrorPair& network_error);

// The same, but timeout_ms bounds the whole exchange: reading the body past it fails with
// ErrorKind::Timeout.
core::Result<Response> http_execute_bounded(const Client& client, std::string_view method, std::string_view url,
                                            const Headers& headers, const std::optional<nlohmann::json>& body,
                                            std::uint64_t timeout_ms, const ErrorPair& timeout_error,
                                            const ErrorPair& network_error);

}  // namespace taloma::http
