#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>

namespace taloma::test {

std::string RecordedRequest::header(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// ---- LoopbackServer ----

LoopbackServer::LoopbackServer(Scheme scheme, const Pki* pki) : scheme_(scheme) {
  if (scheme == Scheme::Https) {
    const Pki& p = pki != nullptr ? *pki : test_pki();
    server_ = std::make_unique<httplib::SSLServer>(p.server_cert.get(), p.server_key.get());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("loopback server: invalid TLS setup");
  server_->set_keep_alive_timeout(1);
  // One catch-all per method leads to dispatch(), which does the matching itself, so routes can
  // still be added while the server runs.
  const auto route = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  server_->Get(".*", route);
  server_->Post(".*", route);
  server_->Put(".*", route);
  server_->Patch(".*", route);
  server_->Delete(".*", route);
  server_->Options(".*", route);
  // Binding comes before the thread starts, so the port is known and a failure can be thrown to
  // the caller.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("loopback server: bind failed");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is ignored until the accept loop runs, so do not hand out a server before then.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackServer::~LoopbackServer() {
  // The flag is set before the wake-up, so a handler woken in pause() finds it true and can
  // return; the join comes last because the thread uses server_.
  stopping_ = true;
  cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string LoopbackServer::base_url(std::string_view host) const {
  return std::string(scheme_ == Scheme::Https ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(port_);
}

std::string LoopbackServer::url(std::string_view path, std::string_view host) const {
  return base_url(host) + std::string(path);
}

void LoopbackServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_.emplace_back(std::move(method), std::move(path), std::move(handler));
}

void LoopbackServer::on_any(Handler handler) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(handler);
}

void LoopbackServer::reply(std::string method, std::string path, int status, std::string body,
                           std::string content_type) {
  // The handler owns its copies of body and type, so the route can answer any number of times.
  on(std::move(method), std::move(path),
     [status, body = std::move(body), content_type = std::move(content_type)](const httplib::Request&,
                                                                              httplib::Response& res) {
       res.status = status;
       res.set_content(body, content_type.c_str());
     });
}

void LoopbackServer::redirect(std::string path, int status, std::string location) {
  // Method "*" lets the redirect answer a POST or PUT as well as a GET.
  on("*", std::move(path), [status, location = std::move(location)](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_header("Location", location);
  });
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t LoopbackServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

bool LoopbackServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts what is recorded now, so clear_requests() starts the count again from zero.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void LoopbackServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

bool LoopbackServer::pause(std::chrono::milliseconds duration) const {
  std::unique_lock lock(mutex_);
  // wait_for returns the predicate's value, true when stopping, hence the negation: a full sleep
  // gives true.
  return !cv_.wait_for(lock, duration, [&] { return stopping_.load(); });
}

void LoopbackServer::dispatch(const httplib::Request& req, httplib::Response& res) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Recorded before a handler runs, so a test can see a request whose answer is still held back.
    requests_.push_back(RecordedRequest{req.method, req.path, req.target, req.headers, req.body, req.remote_port});
    // The first registered match wins, so a specific path must be registered before a wildcard
    // that covers it. A GET route answers HEAD too. The path "/a*" matches "/a" and "/a/b", and
    // "*" alone matches every path.
    for (const auto& [method, path, h] : routes_) {
      const bool method_ok = method == "*" || method == req.method || (method == "GET" && req.method == "HEAD");
      const bool path_ok = path == req.path ||
                           (!path.empty() && path.back() == '*' && req.path.starts_with(path.substr(0, path.size() - 1)));
      if (method_ok && path_ok) {
        // Copied so that it can run after the lock is released: a handler that calls requests() or
        // pause() needs the same mutex.
        handler = h;
        break;
      }
    }
    if (!handler) handler = fallback_;
  }
  cv_.notify_all();
  if (!keep_alive_) res.set_header("Connection", "close");
  if (handler) {
    handler(req, res);
  } else {
    res.status = 404;
    res.set_content("not found", "text/plain");
  }
}

std::string add_redirect_chain(LoopbackServer& server, const std::string& prefix, int hops, std::string final_body,
                               int status) {
  // With prefix "/r" and 2 hops, /r/0 leads to /r/1, and /r/1 to /r/2, which answers 200. With 0
  // hops the returned URL is already the final page.
  for (int i = 0; i < hops; ++i) {
    server.redirect(prefix + "/" + std::to_string(i), status, prefix + "/" + std::to_string(i + 1));
  }
  server.reply("GET", prefix + "/" + std::to_string(hops), 200, std::move(final_body));
  return server.url(prefix + "/0");
}

// ---- SilentPeer ----

namespace {

// A socket bound to 127.0.0.1:`port`, or -1.
int try_bind_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // A port already in use ends here as -1, which lets unused_port() try another; only a failing
  // socket() throws.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int bind_loopback(int* port_out) {
  // Port 0 lets the kernel choose; getsockname then reads the choice back.
  const int fd = try_bind_loopback(0);
  if (fd < 0) throw std::runtime_error("bind failed");
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port_out = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

SilentPeer::SilentPeer() {
  listen_fd_ = bind_loopback(&port_);
  if (::listen(listen_fd_, 64) != 0) throw std::runtime_error("listen failed");
  if (::pipe2(wake_fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  thread_ = std::thread([this] {
    for (;;) {
      // The pipe's read end sits beside the listener because poll has no timeout: one byte from
      // the destructor is what ends the loop.
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) != 0) {
        const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn >= 0) {
          std::lock_guard lock(mutex_);
          // Kept open and never read, so a client waiting for an answer sees neither data nor a
          // close until the destructor.
          connections_.push_back(conn);
          cv_.notify_all();
        }
      }
    }
  });
}

SilentPeer::~SilentPeer() {
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(wake_fds_[1], &byte, 1);
  if (thread_.joinable()) thread_.join();
  // No lock is needed: the only thread that adds connections has been joined.
  for (const int fd : connections_) ::close(fd);
  ::close(listen_fd_);
  ::close(wake_fds_[0]);
  ::close(wake_fds_[1]);
}

std::string SilentPeer::url(std::string_view scheme, std::string_view path) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::size_t SilentPeer::accepted() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

bool SilentPeer::wait_for_connection(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return !connections_.empty(); });
}

int unused_port() {
  // Picked below the kernel's ephemeral range: a port from bind(0) is free again once closed, and
  // an outgoing connection of a test running beside this one can take it before the engine binds.
  int low = 0;
  // Reads only the first number, the lower bound. If the file cannot be read, low stays 0 and the
  // fallback below is used.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  // Leaves at least 2001 candidates: a bound of 32768 gives ports 10000 to 32767.
  if (low > 12000) {
    // One generator per thread needs no lock, and the random seed makes test processes running
    // side by side unlikely to try the same ports in the same order.
    static thread_local std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<int> below(10000, low - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
      const int port = below(pick);
      // A successful bind shows that the port is free at this moment; it is closed at once so that
      // the caller can bind it.
      if (const int fd = try_bind_loopback(port); fd >= 0) {
        ::close(fd);
        return port;
      }
    }
  }
  // Reached when the range is too low or unreadable, or after 100 taken ports: the kernel picks
  // one.
  int port = 0;
  const int fd = bind_loopback(&port);
  ::close(fd);
  return port;
}

}  // namespace taloma::test
