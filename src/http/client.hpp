#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_error.hpp"
#include "http/redirect.hpp"

namespace taloma::http {

// Ordered (name, value) pairs; a name may repeat.
using Headers = std::vector<std::pair<std::string, std::string>>;

// What went wrong in an exchange. `text` is the one-line description callers put into a
// "reason" detail; only `kind` is meant to be branched on.
enum class ErrorKind {
  InvalidRequest,  // bad URL, method, header name or value: nothing was sent
  SchemeRefused,   // a non-https URL on an HTTPS-only client: nothing was sent
  Connect,         // resolve or connect failed
  Tls,             // handshake or certificate verification failed
  Timeout,         // a deadline of the request passed
  Redirect,        // the redirect policy refused a hop
  Cancelled,       // the calling task was asked to stop
  Body,            // the response body could not be read to its end
  Transport,       // any other transfer failure
};

struct Error {
  ErrorKind kind = ErrorKind::Transport;
  std::string text;

  bool is_timeout() const { return kind == ErrorKind::Timeout; }
};

// Bound of a body read into memory when the caller names none: a few MiB fit every JSON answer.
inline constexpr std::size_t kDefaultBodyMaxBytes = std::size_t{4} << 20;

template <class T>
using HttpResult = core::Expected<T, Error>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Sent as is; no content type is added for it.
  std::optional<std::string> body;
  // Deadline for the whole exchange: connection, redirects, head and body.
  std::optional<std::chrono::milliseconds> timeout;
  // Deadline for the response head only; reading the body later is not covered.
  std::optional<std::chrono::milliseconds> head_timeout;
};

namespace detail {
class Exchange;
struct ClientState;
}  // namespace detail

// A response whose head has arrived; the body is read afterwards, on any thread, by one
// reader at a time. Dropping it ends the transfer.
class Response {
 public:
  Response();
  explicit Response(std::unique_ptr<detail::Exchange> exchange);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  long status() const;
  // As received, in order; names keep their spelling.
  const Headers& headers() const;
  // First value of a header, the name compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::uint64_t> content_length() const;
  // The URL that answered (after redirects).
  const std::string& url() const;

  // Next piece of the body; none at its end. Honours the request's whole-exchange deadline and
  // the current task's stop token.
  HttpResult<std::optional<std::string>> read_chunk();
  // The rest of the body, at most `max_bytes` of it: a longer body (by its Content-Length or as
  // it arrives) fails with ErrorKind::Body and is read no further.
  HttpResult<std::string> read_all(std::size_t max_bytes = kDefaultBodyMaxBytes);

 private:
  std::unique_ptr<detail::Exchange> exchange_;
};

struct ClientOptions {
  bool https_only = false;
  RedirectPolicy redirect{};
  // Proxy URL (http://, https://, socks4://, socks4a://, socks5://, socks5h://); none: direct.
  // Proxy variables of the process environment are never consulted.
  std::optional<std::string> proxy;
  // Hosts that bypass the proxy, comma separated, as libcurl's NOPROXY list.
  std::string no_proxy;
  // PEM bundle of trusted roots; none: the Environment's ca_bundle_path at each request.
  std::optional<std::string> ca_bundle_path;
  // Idle transfer handles (each with its connection cache) kept for reuse.
  std::size_t idle_handles = 8;
};

// A long-lived client. Copies share one pool of connections; safe to use from many threads.
class Client {
 public:
  Client() = default;
  explicit Client(std::shared_ptr<detail::ClientState> state);

  // Sends the request, follows redirects the policy allows, and returns once the final
  // response head has arrived. Cancelled through rt::current_stop_token().
  HttpResult<Response> send(Request request) const;

  const ClientOptions& options() const;
  bool valid() const { return static_cast<bool>(state_); }

 private:
  std::shared_ptr<detail::ClientState> state_;
};

class ClientBuilder {
 public:
  ClientBuilder& https_only(bool on);
  ClientBuilder& redirect(RedirectPolicy policy);
  ClientBuilder& proxy(std::string url);
  ClientBuilder& no_proxy(std::string hosts);
  ClientBuilder& ca_bundle_path(std::string path);
  ClientBuilder& idle_handles(std::size_t count);
  // Fails with HTTP_CLIENT_BUILD_FAILED when libcurl cannot start or the proxy is unusable.
  core::Result<Client> build() const;

 private:
  ClientOptions options_;
};

// The three process-wide clients.
// api_client: HTTPS only, strict redirects. external_client: HTTPS only, lenient redirects.
// shared_client: plain HTTP allowed, lenient redirects; built and owned by the shared state.
core::Result<Client> build_api_client();
core::Result<Client> build_external_client();
core::Result<Client> build_shared_client();

// Built on first use, once per process; concurrent first callers wait for the one build.
// A build failure throws std::runtime_error ("failed to build API client" /
// "failed to build external client").
const Client& api_client();
const Client& get_external_client();

}  // namespace taloma::http
