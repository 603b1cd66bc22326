/*
 * Sends HTTP requests through libcurl and follows redirects itself. Copies of a client share a
 * pool of transfer handles; sending validates the request, takes a handle and wraps it in an
 * exchange, which runs one hop at a time until a response head arrives. The response returned then
 * owns that exchange, and its body is pulled chunk by chunk on the caller's thread, so a transfer
 * advances only while someone waits for it. Destroying the response detaches the handle and gives
 * it back to the pool. Deadlines are fixed once at the start and cover the redirects as well.
 */
#include "http/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <mutex>
#include <stdexcept>
#include <stop_token>

#include "core/environment.hpp"
#include "http/url_parts.hpp"
#include "rt/scheduler.hpp"
#include "rt/task.hpp"

namespace taloma::http {

namespace {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Refuses spaces, colons and line ends, so a method or header name cannot spill into the rest of
// its line.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return std::isalnum(b) || kExtra.find(c) != std::string_view::npos;
  });
}

// Visible bytes, obs-text and tab; no other control byte (CR, LF and NUL among them).
bool is_header_value(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b != 0x7F);
  });
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

void remove_header(Headers& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // libcurl hands over header lines with their line end, so CR and LF are cut here too.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Other 3xx statuses, such as 304, go back to the caller as plain responses.
bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Error make_error(ErrorKind kind, std::string text) { return Error{kind, std::move(text)}; }

std::once_flag g_curl_once;
bool g_curl_ready = false;

bool ensure_curl() {
  // Runs once per process. A failed start is remembered, so later client builds fail as well.
  std::call_once(g_curl_once, [] { g_curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return g_curl_ready;
}

}  // namespace

namespace detail {

// A pair made, pooled and freed together. It has no destructor: whoever holds it must give it back
// or clean up both.
struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

// Held by clients and by running exchanges through shared_ptr, so the pool outlives the last
// response that must return its handle.
struct ClientState {
  // Read without the mutex, which guards only `idle`, so it must not change once the state is
  // shared.
  ClientOptions options;
  std::mutex mutex;
  std::vector<Handle> idle;

  explicit ClientState(ClientOptions o) : options(std::move(o)) {}

  ~ClientState() {
    for (auto& h : idle) {
      curl_multi_cleanup(h.multi);
      curl_easy_cleanup(h.easy);
    }
  }

  std::optional<Handle> take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        // The handle returned last is taken first, as its connections are the likeliest to be
        // still open.
        Handle h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    Handle h{curl_multi_init(), curl_easy_init()};
    if (h.multi == nullptr || h.easy == nullptr) {
      if (h.multi) curl_multi_cleanup(h.multi);
      if (h.easy) curl_easy_cleanup(h.easy);
      return std::nullopt;
    }
    return h;
  }

  // The multi handle keeps its connection cache, so the next exchange can reuse a connection.
  void give(Handle h) {
    {
      std::lock_guard lock(mutex);
      // With idle_handles at 0 no handle is kept, and connections are not reused between requests.
      if (idle.size() < options.idle_handles) {
        idle.push_back(h);
        return;
      }
    }
    curl_multi_cleanup(h.multi);
    curl_easy_cleanup(h.easy);
  }
};

// One exchange: a pooled transfer handle driven on the caller's thread, hop by hop.
class Exchange {
 public:
  Exchange(std::shared_ptr<ClientState> client, Handle handle, std::optional<TimePoint> total_deadline,
           std::optional<TimePoint> head_deadline)
      : client_(std::move(client)), handle_(handle), total_deadline_(total_deadline), head_deadline_(head_deadline) {}

  // libcurl holds `this` and the address of the error buffer, so the object must stay where it was
  // built.
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // The order matters: the handle must be detached and its header list freed before another
  // exchange can take it.
  ~Exchange() {
    end_hop();
    client_->give(handle_);
  }

  HttpResult<void> start_hop(const Request& request, const std::string& href) {
    // Together with the reset below this drops the unread body of a redirect response, because the
    // same handle serves the next hop.
    end_hop();
    reset_response();
    url_ = href;
    CURL* e = handle_.easy;
    // Clears the options of the previous hop or exchange, including pointers into it, but not the
    // cached connections.
    curl_easy_reset(e);
    const ClientOptions& o = client_->options;
    errbuf_[0] = '\0';
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_.data());
    curl_easy_setopt(e, CURLOPT_URL, href.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, o.https_only ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, o.https_only ? "https" : "http,https");
    // Client::send follows redirects itself, so that it can check each target and strip headers in
    // between.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Without this a proxy's answer to CONNECT would reach on_header and its 200 would be taken
    // for the response head.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    // Despite its name, 0 turns the progress callback on, which is how a stop reaches a transfer
    // inside libcurl.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Exchange::on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
    // An empty proxy also keeps libcurl from reading proxy variables of the environment.
    curl_easy_setopt(e, CURLOPT_PROXY, o.proxy ? o.proxy->c_str() : "");
    if (!o.no_proxy.empty()) curl_easy_setopt(e, CURLOPT_NOPROXY, o.no_proxy.c_str());
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    ca_path_ = o.ca_bundle_path ? *o.ca_bundle_path : core::environment().ca_bundle_path;
    if (!ca_path_.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, ca_path_.c_str());
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, ca_path_.c_str());
      curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
    }

    const std::string& m = request.method;
    if (request.body) {
      if (m == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
      } else {
        // Setting the post fields below makes libcurl use POST; this replaces only the verb, as
        // for PUT with a body.
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
      }
      // The size must come before the copy: libcurl would otherwise use strlen and cut a body at
      // its first NUL byte. Copying lets a later redirect drop the body.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, request.body->data());
    } else if (m == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (m == "HEAD") {
      // Tells libcurl not to wait for a body, which a HEAD response may announce but does not
      // send.
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (m == "POST") {
      // An empty body; libcurl sends "Content-Length: 0" unless the caller gave one.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, "");
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    curl_slist* list = nullptr;
    auto append = [&list](const std::string& line) {
      curl_slist* next = curl_slist_append(list, line.c_str());
      if (next != nullptr) list = next;
      return next != nullptr;
    };
    bool ok = true;
    for (const auto& [name, value] : request.headers) {
      // libcurl reads "name;" as a header with an empty value, while "name:" would remove the
      // header.
      ok = ok && append(value.empty() ? name + ";" : name + ": " + value);
    }
    // libcurl's own additions that the caller did not ask for (it labels every POST body as a form).
    const bool posts = request.body.has_value() || m == "POST";
    // A name with nothing after the colon removes libcurl's own header.
    if (posts && !has_header(request.headers, "content-type")) ok = ok && append("Content-Type:");
    // Also avoids the pause libcurl makes for a 100 Continue answer on larger bodies.
    if (!has_header(request.headers, "expect")) ok = ok && append("Expect:");
    // Stored before the check so that end_hop frees a partial list as well.
    slist_ = list;
    if (!ok) return std::unexpected(make_error(ErrorKind::Transport, "out of memory building headers"));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, slist_);

    const CURLMcode mc = curl_multi_add_handle(handle_.multi, e);
    if (mc != CURLM_OK) return std::unexpected(make_error(ErrorKind::Transport, curl_multi_strerror(mc)));
    attached_ = true;
    return {};
  }

  // Waits until the response head of the current hop has arrived.
  HttpResult<void> wait_head() {
    // The earlier deadline wins: with a head limit of 10 s and a total of 30 s, the head must
    // arrive by 10 s and the body by 30 s.
    std::optional<TimePoint> deadline = head_deadline_;
    if (total_deadline_ && (!deadline || *total_deadline_ < *deadline)) deadline = total_deadline_;
    if (auto r = drive(true, deadline); !r) return r;
    if (head_done_) return {};
    return std::unexpected(transfer_error(false));
  }

  HttpResult<std::optional<std::string>> read_chunk() {
    // A failure is final: later calls return the same error without touching libcurl.
    if (failure_) return std::unexpected(*failure_);
    // Body bytes that came in together with the head are handed out first, without driving the
    // transfer.
    if (body_.empty() && !done_) {
      if (auto r = drive(false, total_deadline_); !r) {
        failure_ = r.error();
        return std::unexpected(r.error());
      }
    }
    if (!body_.empty()) {
      std::string chunk = std::move(body_);
      body_.clear();
      return chunk;
    }
    if (result_ != CURLE_OK) {
      failure_ = transfer_error(true);
      return std::unexpected(*failure_);
    }
    // An empty optional marks the end of the body, so it differs from an error.
    return std::optional<std::string>{};
  }

  long status() const { return status_; }
  const Headers& headers() const { return headers_; }
  const std::string& url() const { return url_; }

 private:
  void reset_response() {
    status_ = 0;
    headers_.clear();
    head_done_ = false;
    done_ = false;
    result_ = CURLE_OK;
    body_.clear();
    failure_.reset();
  }

  // Can be called repeatedly. The handle is removed first because it still points to the header
  // list.
  void end_hop() {
    if (attached_) {
      curl_multi_remove_handle(handle_.multi, handle_.easy);
      attached_ = false;
    }
    if (slist_ != nullptr) {
      curl_slist_free_all(slist_);
      slist_ = nullptr;
    }
  }

  // Runs the transfer until the head (want_head) or body data or the end is there.
  HttpResult<void> drive(bool want_head, std::optional<TimePoint> deadline) {
    // Fetched on each call, since the head and the body can be read by different tasks.
    token_ = rt::current_stop_token();
    // A transfer waits on the network: the worker serves other tasks meanwhile.
    rt::WaitScope waiting;
    CURLM* multi = handle_.multi;
    // Interrupts curl_multi_poll from the stopping thread; without it a stop could go unnoticed
    // for up to a second.
    std::stop_callback wake(token_, [multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      const CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) return std::unexpected(make_error(ErrorKind::Transport, curl_multi_strerror(mc)));
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == handle_.easy) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      // A response that is ready is taken even when the deadline has just passed.
      if (want_head ? head_done_ : !body_.empty()) return {};
      // The end of a transfer is no error here, even if it failed: the caller looks at result_.
      if (done_) return {};
      if (token_.stop_requested()) return std::unexpected(make_error(ErrorKind::Cancelled, "request cancelled"));
      int wait_ms = 1000;
      if (deadline) {
        const auto now = SteadyClock::now();
        if (now >= *deadline) return std::unexpected(make_error(ErrorKind::Timeout, "operation timed out"));
        // Rounded up and at least 1 ms: with 0.4 ms left, a wait of 0 would spin. Longer waits are
        // cut to 1000 ms and the loop then tests the deadline again.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
        wait_ms = static_cast<int>(std::clamp<long long>(left, 1, 1000));
      }
      curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
  }

  // `after_head` decides the kind: failures while reading the body are Body unless they are a
  // time-out or a cancel, while a refused connection before the head becomes Connect.
  Error transfer_error(bool after_head) const {
    if (result_ == CURLE_OK) {
      return make_error(ErrorKind::Transport, "connection closed before a response head arrived");
    }
    std::string text = curl_easy_strerror(result_);
    if (errbuf_[0] != '\0') {
      text = std::string(errbuf_.data());
    }
    ErrorKind kind = after_head ? ErrorKind::Body : ErrorKind::Transport;
    switch (result_) {
      case CURLE_ABORTED_BY_CALLBACK:
        return make_error(ErrorKind::Cancelled, "request cancelled");
      case CURLE_OPERATION_TIMEDOUT:
        kind = ErrorKind::Timeout;
        break;
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_CONNECT:
        if (!after_head) kind = ErrorKind::Connect;
        break;
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_ENGINE_NOTFOUND:
      case CURLE_SSL_ENGINE_SETFAILED:
      case CURLE_USE_SSL_FAILED:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
        if (!after_head) kind = ErrorKind::Tls;
        break;
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_URL_MALFORMAT:
        if (!after_head) kind = ErrorKind::InvalidRequest;
        break;
      default:
        break;
    }
    return make_error(kind, (after_head ? "error reading response body: " : "error sending request: ") + text);
  }

  // libcurl calls this once per complete header line. Returning less than `total` would abort the
  // transfer.
  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    const size_t total = size * count;
    std::string_view line(data, total);
    if (self->head_done_) return total;  // trailers
    if (line.starts_with("HTTP/")) {
      // A new response (an interim 1xx one may come first).
      self->headers_.clear();
      self->status_ = 0;
      const auto space = line.find(' ');
      if (space != std::string_view::npos) {
        // For "HTTP/1.1 200 OK" the space is at 8 and the digits build 2, 20, 200.
        long status = 0;
        for (size_t i = space + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
          status = status * 10 + (line[i] - '0');
        }
        self->status_ = status;
      }
      return total;
    }
    const std::string_view trimmed = trim_ows(line);
    if (trimmed.empty()) {
      // The blank line ends the head only for a final status. After a 100 the loop goes on and the
      // next status line starts afresh.
      if (self->status_ >= 200) self->head_done_ = true;
      return total;
    }
    // An old-style folded header: the indented line continues the value of the one before it.
    if ((line.front() == ' ' || line.front() == '\t') && !self->headers_.empty()) {
      self->headers_.back().second += " ";
      self->headers_.back().second += trimmed;
      return total;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return total;
    // Repeated headers such as Set-Cookie stay separate entries, in the order received.
    self->headers_.emplace_back(std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
    return total;
  }

  // Takes whatever arrives. The buffer is kept in check because drive returns as soon as it holds
  // something, and nothing more is read until the next call.
  static size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    self->body_.append(data, size * count);
    return size * count;
  }

  // A non-zero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK, which transfer_error
  // reports as Cancelled.
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Exchange*>(user);
    return self->token_.stop_requested() ? 1 : 0;
  }

  std::shared_ptr<ClientState> client_;
  Handle handle_;
  std::optional<TimePoint> total_deadline_;
  std::optional<TimePoint> head_deadline_;
  bool attached_ = false;
  curl_slist* slist_ = nullptr;
  std::array<char, CURL_ERROR_SIZE> errbuf_{};
  std::string ca_path_;
  std::stop_token token_;

  std::string url_;
  long status_ = 0;
  Headers headers_;
  bool head_done_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::string body_;
  std::optional<Error> failure_;
};

}  // namespace detail

// ---- Response ----

Response::Response() = default;
Response::Response(std::unique_ptr<detail::Exchange> exchange) : exchange_(std::move(exchange)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

// A default-built or moved-from response has no exchange and reads as status 0.
long Response::status() const { return exchange_ ? exchange_->status() : 0; }

const Headers& Response::headers() const {
  static const Headers kNone;
  return exchange_ ? exchange_->headers() : kNone;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers()) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Response::content_length() const {
  const auto value = header("content-length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  // Anything but plain digits that fit, such as a signed or overlong length, reads as absent.
  if (ec != std::errc{} || end != value->data() + value->size()) return std::nullopt;
  return n;
}

const std::string& Response::url() const {
  static const std::string kNone;
  return exchange_ ? exchange_->url() : kNone;
}

HttpResult<std::optional<std::string>> Response::read_chunk() {
  if (!exchange_) return std::optional<std::string>{};
  return exchange_->read_chunk();
}

HttpResult<std::string> Response::read_all(std::size_t max_bytes) {
  const auto too_large = [&] {
    return std::unexpected(make_error(ErrorKind::Body, fmt::format("response body larger than {} bytes", max_bytes)));
  };
  // A declared length over the limit fails before the body is read.
  if (auto length = content_length(); length && *length > max_bytes) return too_large();
  std::string all;
  for (;;) {
    auto chunk = read_chunk();
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) return all;
    // Written as a subtraction to avoid overflow; `all` never exceeds the limit, so it cannot go
    // below zero. With a limit of 10 and 8 bytes held, a chunk of 3 is refused.
    if ((*chunk)->size() > max_bytes - all.size()) return too_large();
    all += **chunk;
  }
}

// ---- Client ----

Client::Client(std::shared_ptr<detail::ClientState> state) : state_(std::move(state)) {}

const ClientOptions& Client::options() const {
  static const ClientOptions kNone;
  return state_ ? state_->options : kNone;
}

// Takes the request by value because redirects change its method, body and headers.
HttpResult<Response> Client::send(Request request) const {
  if (!state_) return std::unexpected(make_error(ErrorKind::InvalidRequest, "client not built"));
  const auto started = SteadyClock::now();
  std::optional<TimePoint> total_deadline;
  std::optional<TimePoint> head_deadline;
  if (request.timeout) total_deadline = started + *request.timeout;
  if (request.head_timeout) head_deadline = started + *request.head_timeout;

  // Checked before a handle is taken: libcurl would write these texts into the request as given.
  if (!is_token(request.method)) {
    return std::unexpected(make_error(ErrorKind::InvalidRequest, "builder error: invalid HTTP method"));
  }
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) return std::unexpected(make_error(ErrorKind::InvalidRequest, "builder error: invalid header name"));
    if (!is_header_value(value)) {
      return std::unexpected(make_error(ErrorKind::InvalidRequest, "builder error: invalid header value"));
    }
  }
  auto parsed = detail::parse_url(request.url);
  if (!parsed) return std::unexpected(make_error(ErrorKind::InvalidRequest, "builder error: invalid URL"));
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return std::unexpected(make_error(ErrorKind::InvalidRequest, "builder error: URL scheme is not allowed"));
  }

  auto handle = state_->take();
  if (!handle) return std::unexpected(make_error(ErrorKind::Transport, "cannot create a transfer handle"));
  // From here the exchange owns the handle, so the early returns below give it back through its
  // destructor.
  auto exchange = std::make_unique<detail::Exchange>(state_, *handle, total_deadline, head_deadline);

  const detail::UrlParts start = *parsed;
  std::vector<std::string> chain{start.href};
  detail::UrlParts current = start;
  for (;;) {
    // Tested on each hop, so a redirect from https to http is refused as well as a plain start
    // URL.
    if (state_->options.https_only && current.scheme != "https") {
      return std::unexpected(make_error(ErrorKind::SchemeRefused, "URL scheme is not allowed on an HTTPS-only client"));
    }
    if (auto r = exchange->start_hop(request, current.href); !r) return std::unexpected(r.error());
    if (auto r = exchange->wait_head(); !r) return std::unexpected(r.error());

    const long status = exchange->status();
    if (!is_redirect_status(status)) break;
    std::optional<std::string> location;
    for (const auto& [n, v] : exchange->headers()) {
      if (iequals(n, "location")) {
        location = v;
        break;
      }
    }
    if (!location) break;
    auto target = detail::parse_url(*location, current.href);
    // A Location that does not resolve is handed back as the response, as browsers do.
    if (!target) break;
    if (auto allowed = check_redirect(state_->options.redirect.strict, chain, target->href); !allowed) {
      return std::unexpected(make_error(ErrorKind::Redirect, "error following redirect: " + allowed.error()));
    }
    chain.push_back(target->href);

    // A POST answered with 302, or a PUT answered with 303, goes on as GET without a body; 307 and
    // 308 repeat the method and body.
    const bool to_get = (status == 303 && request.method != "HEAD") ||
                        ((status == 301 || status == 302) && request.method == "POST");
    if (to_get) {
      request.method = "GET";
      request.body.reset();
      for (const char* name : {"content-type", "content-length", "content-encoding", "transfer-encoding"}) {
        remove_header(request.headers, name);
      }
    }
    // Compared with the previous hop. Removed credentials stay removed, even if a later redirect
    // leads back to the first origin.
    if (!target->same_origin(current)) {
      for (const char* name : {"authorization", "cookie", "proxy-authorization", "www-authenticate"}) {
        remove_header(request.headers, name);
      }
    }
    current = *target;
  }
  // Only the head has been waited for; the caller pulls the body, and the handle stays taken until
  // the response is destroyed.
  return Response(std::move(exchange));
}

// ---- builders ----

ClientBuilder& ClientBuilder::https_only(bool on) {
  options_.https_only = on;
  return *this;
}
ClientBuilder& ClientBuilder::redirect(RedirectPolicy policy) {
  options_.redirect = policy;
  return *this;
}
ClientBuilder& ClientBuilder::proxy(std::string url) {
  options_.proxy = std::move(url);
  return *this;
}
ClientBuilder& ClientBuilder::no_proxy(std::string hosts) {
  options_.no_proxy = std::move(hosts);
  return *this;
}
ClientBuilder& ClientBuilder::ca_bundle_path(std::string path) {
  options_.ca_bundle_path = std::move(path);
  return *this;
}
ClientBuilder& ClientBuilder::idle_handles(std::size_t count) {
  options_.idle_handles = count;
  return *this;
}

// The options are copied into the client, so the builder can be changed and used again without
// affecting it.
core::Result<Client> ClientBuilder::build() const {
  if (!ensure_curl()) return core::app_error("HTTP_CLIENT_BUILD_FAILED", "libcurl could not be initialised");
  if (options_.proxy) {
    const auto parts = detail::parse_url(*options_.proxy);
    static constexpr std::array<std::string_view, 6> kSchemes{"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
    if (!parts || parts->host.empty() ||
        std::find(kSchemes.begin(), kSchemes.end(), parts->scheme) == kSchemes.end()) {
      return core::app_error("HTTP_CLIENT_BUILD_FAILED", "invalid proxy URL");
    }
  }
  return Client(std::make_shared<detail::ClientState>(options_));
}

core::Result<Client> build_api_client() {
  return ClientBuilder().https_only(true).redirect(redirect_policy(true)).build();
}

core::Result<Client> build_external_client() {
  return ClientBuilder().https_only(true).redirect(redirect_policy(false)).build();
}

core::Result<Client> build_shared_client() { return ClientBuilder().redirect(redirect_policy(false)).build(); }

const Client& api_client() {
  // Built on first use, with concurrent callers waiting for it. A throw leaves the static unset,
  // so the next call tries again.
  static const Client client = [] {
    auto built = build_api_client();
    if (!built) throw std::runtime_error("failed to build API client");
    return *built;
  }();
  return client;
}

const Client& get_external_client() {
  static const Client client = [] {
    auto built = build_external_client();
    if (!built) throw std::runtime_error("failed to build external client");
    return *built;
  }();
  return client;
}

}  // namespace taloma::http
