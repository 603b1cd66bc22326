#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

#include "support/test_pki.hpp"

namespace taloma::test {

// One request as the server saw it.
struct RecordedRequest {
  std::string method;
  std::string path;    // decoded path (absolute-form target when sent to a proxy)
  std::string target;  // request target as sent, query included
  httplib::Headers headers;  // case-insensitive multimap, order kept for repeated names
  std::string body;
  int remote_port = -1;  // tells connections apart

  std::size_t header_count(const std::string& name) const { return headers.count(name); }
  std::string header(const std::string& name) const;
};

enum class Scheme { Http, Https };

// A cpp-httplib server on 127.0.0.1 with an ephemeral port. HTTPS servers present the test
// PKI's certificate (valid for "localhost" and 127.0.0.1). Every request is recorded; routes
// are scripted per (method, path) with a fallback, unknown routes answer 404.
class LoopbackServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit LoopbackServer(Scheme scheme, const Pki* pki = nullptr);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  Scheme scheme() const { return scheme_; }
  // "https://127.0.0.1:PORT" (or with host "localhost", a different host for origin checks).
  std::string base_url(std::string_view host = "127.0.0.1") const;
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;

  // Method "*" matches any method; a path ending in "*" matches by prefix.
  void on(std::string method, std::string path, Handler handler);
  void on_any(Handler handler);
  // Shorthands.
  void reply(std::string method, std::string path, int status, std::string body,
             std::string content_type = "text/plain");
  void redirect(std::string path, int status, std::string location);

  // Off by default: answers carry "Connection: close", so that a test's teardown does not wait
  // for idle pooled connections. Turn on to observe connection reuse.
  void set_keep_alive(bool on) { keep_alive_ = on; }

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Real-time bounded wait for at least n recorded requests.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  void clear_requests();

  // True once the destructor has begun; long-running handlers poll it to end early.
  bool stopping() const { return stopping_.load(); }
  // Sleeps up to `duration`, ending early when the server stops; false when stopped.
  bool pause(std::chrono::milliseconds duration) const;

 private:
  void dispatch(const httplib::Request& req, httplib::Response& res);

  Scheme scheme_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> keep_alive_{false};

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::tuple<std::string, std::string, Handler>> routes_;
  Handler fallback_;
};

// Registers path prefix/0 .. prefix/(hops-1), each answering `status` with a Location to the
// next, and prefix/(hops) answering 200 with `final_body`. Returns the first URL.
std::string add_redirect_chain(LoopbackServer& server, const std::string& prefix, int hops,
                               std::string final_body = "done", int status = 302);

// A TCP peer on 127.0.0.1 that accepts connections and never sends a byte.
class SilentPeer {
 public:
  SilentPeer();
  ~SilentPeer();
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view scheme = "http", std::string_view path = "/") const;
  std::size_t accepted() const;
  bool wait_for_connection(std::chrono::milliseconds timeout) const;

 private:
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<int> connections_;
};

// A port on 127.0.0.1 that nothing listens on (connections are refused).
int unused_port();

}  // namespace taloma::test
