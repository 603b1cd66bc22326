/*
 * Runs a small forwarding proxy for tests, speaking HTTP CONNECT or SOCKS5 and reaching only
 * loopback addresses. The accept loop starts one thread per client; serve() performs the
 * handshake, records the target, dials it and hands both sockets to pump(), which copies and
 * counts bytes. Records, counters and the list of open sockets are shared under one mutex. Sockets
 * in that list are closed only by the destructor, once every thread has ended.
 */
#include "support/relay_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include <openssl/evp.h>

namespace taloma::test {

namespace {

// recv may deliver less than asked, so it loops until n bytes are in; false when the peer closes
// or an error comes first.
bool read_exact(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, const void* buf, std::size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The request head up to the blank line, at most 8 KiB.
bool read_head(int fd, std::string& head) {
  char c = 0;
  // Reads byte by byte so that nothing after the blank line is taken: those bytes belong to the
  // tunnel, and pump() reads them from the socket.
  while (head.size() < 8192) {
    if (::recv(fd, &c, 1, 0) != 1) return false;
    head.push_back(c);
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return true;
  }
  return false;
}

// The value of a "Proxy-Authorization: Basic ..." line of the head, decoded; empty without one.
std::string basic_credential(const std::string& head) {
  // The lowered copy serves only the search. It has the same length, so its offsets fit the
  // original head, from which the case-sensitive base64 text is cut.
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string key = "\r\nproxy-authorization: basic ";
  const auto at = lower.find(key);
  if (at == std::string::npos) return {};
  const auto start = at + key.size();
  const std::string encoded = head.substr(start, head.find("\r\n", start) - start);
  std::string out(encoded.size(), '\0');
  // The decoder counts padding as zero bytes: "user:pw" arrives as 12 characters and gives 9
  // bytes, of which the loop below drops the last two.
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(encoded.data()), static_cast<int>(encoded.size()));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

}  // namespace

RelayProxy::RelayProxy(Kind kind, std::map<std::string, std::string> names) : kind_(kind), names_(std::move(names)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // The port in addr is still 0, so the kernel picks one, and getsockname writes it back into
  // addr.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_fds_, O_CLOEXEC) != 0) {
    throw std::runtime_error("relay proxy: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { accept_loop(); });
}

RelayProxy::~RelayProxy() {
  (void)!::write(wake_fds_[1], "x", 1);
  // The accept thread ends first, so no tunnel can be added while the tunnels are shut down and
  // joined.
  thread_.join();
  {
    std::lock_guard lock(mutex_);
    // Shutdown wakes threads blocked on these sockets but keeps the descriptor numbers taken;
    // closing waits until the joins below are done.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : tunnels_) t.join();
  for (int fd : open_fds_) ::close(fd);
  ::close(listen_fd_);
  ::close(wake_fds_[0]);
  ::close(wake_fds_[1]);
}

std::vector<std::string> RelayProxy::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

std::map<std::string, RelayProxy::TargetCount> RelayProxy::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

int RelayProxy::connections() const {
  std::lock_guard lock(mutex_);
  // One target is recorded per completed request, so refused targets count, while clients that
  // drop out during the handshake do not.
  return static_cast<int>(targets_.size());
}

std::vector<std::string> RelayProxy::credentials() const {
  std::lock_guard lock(mutex_);
  return credentials_;
}

void RelayProxy::record(const std::string& target) {
  std::lock_guard lock(mutex_);
  targets_.push_back(target);
  ++counts_[target].connections;
}

// Copies both ways until either side closes, counting the bytes as they pass.
void RelayProxy::pump(int client, int upstream, const std::string& target) {
  std::array<char, 16384> buf{};
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  for (;;) {
    // Ten seconds without an event on either side also end the tunnel.
    if (::poll(fds, 2, 10'000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      // A hang-up is read like data, so bytes still queued are forwarded before recv reports the
      // end.
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t r = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
        if (r <= 0) return;
        if (!write_all(fds[1 - i].fd, buf.data(), static_cast<std::size_t>(r))) return;
        // Counted after forwarding, so the far side may see bytes a moment before counts() shows
        // them. Index 0 is the client, whose bytes count as sent.
        std::lock_guard lock(mutex_);
        (i == 0 ? counts_[target].sent : counts_[target].received) += static_cast<std::uint64_t>(r);
      }
    }
  }
}

void RelayProxy::accept_loop() {
  pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    // Listed before its thread starts, so the destructor can reach the socket even in
    // mid-handshake.
    open_fds_.push_back(client);
    tunnels_.emplace_back([this, client] { serve(client); });
  }
}

int RelayProxy::dial(const std::string& host, std::uint16_t port) const {
  std::string address = host;
  if (auto it = names_.find(host); it != names_.end()) address = it->second;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Loopback only: anything else is refused like an unreachable host.
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 || (ntohl(addr.sin_addr.s_addr) >> 24) != 127) {
    return -1;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void RelayProxy::serve(int client) {
  std::string host;
  std::uint16_t port = 0;
  int upstream = -1;
  std::string tunnel_target;
  if (kind_ == Kind::HttpConnect) {
    std::string head;
    if (!read_head(client, head) || head.rfind("CONNECT ", 0) != 0) return;
    // Skips the 8 characters of "CONNECT ": "CONNECT a.test:443 HTTP/1.1" gives "a.test:443".
    const auto target = head.substr(8, head.find(' ', 8) - 8);
    // The last colon separates the port, so "[::1]:443" splits into "[::1]" and 443; the brackets
    // are then removed for the lookup in dial().
    const auto colon = target.rfind(':');
    if (colon == std::string::npos) return;
    host = target.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    port = static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1)));
    if (auto credential = basic_credential(head); !credential.empty()) {
      std::lock_guard lock(mutex_);
      credentials_.push_back(credential);
    }
    // Recorded before dialing and as the client wrote it, so a test also sees targets that turn
    // out unreachable.
    record(target);
    tunnel_target = target;
    upstream = dial(host, port);
    const std::string reply = upstream >= 0 ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                            : "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    if (!write_all(client, reply.data(), reply.size()) || upstream < 0) return;
  } else {
    // The SOCKS5 greeting is the version, a count, and that many method numbers.
    unsigned char greeting[2];
    if (!read_exact(client, greeting, 2) || greeting[0] != 5) return;
    std::vector<unsigned char> methods(greeting[1]);
    if (!methods.empty() && !read_exact(client, methods.data(), methods.size())) return;
    // Username and password when the client offers them, else none.
    const bool with_password = std::find(methods.begin(), methods.end(), 2) != methods.end();
    const unsigned char chosen[2] = {5, static_cast<unsigned char>(with_password ? 2 : 0)};
    if (!write_all(client, chosen, 2)) return;
    if (with_password) {
      unsigned char version_and_length[2];
      if (!read_exact(client, version_and_length, 2) || version_and_length[0] != 1) return;
      std::string user(version_and_length[1], '\0');
      unsigned char password_length = 0;
      if ((!user.empty() && !read_exact(client, user.data(), user.size())) || !read_exact(client, &password_length, 1)) return;
      std::string password(password_length, '\0');
      if (!password.empty() && !read_exact(client, password.data(), password.size())) return;
      // Any username and password are accepted; the pair is only recorded for the test to compare.
      const unsigned char accepted[2] = {1, 0};
      if (!write_all(client, accepted, 2)) return;
      std::lock_guard lock(mutex_);
      credentials_.push_back(user + ":" + password);
    }
    unsigned char req[4];
    // Command 1 is CONNECT; any other command ends the handshake without a reply.
    if (!read_exact(client, req, 4) || req[0] != 5 || req[1] != 1) return;
    // Type 1 is four address bytes, type 3 a length byte and a name. Other types, IPv6 among them,
    // are not served.
    if (req[3] == 1) {
      unsigned char ip[4];
      if (!read_exact(client, ip, 4)) return;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, ip, text, sizeof(text));
      host = text;
    } else if (req[3] == 3) {
      unsigned char n = 0;
      if (!read_exact(client, &n, 1)) return;
      host.resize(n);
      if (n > 0 && !read_exact(client, host.data(), n)) return;
    } else {
      return;
    }
    unsigned char p[2];
    if (!read_exact(client, p, 2)) return;
    // High byte first: 1 and 187 give 256 + 187 = 443.
    port = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
    tunnel_target = host + ":" + std::to_string(port);
    record(tunnel_target);
    upstream = dial(host, port);
    const unsigned char reply[10] = {5, static_cast<unsigned char>(upstream >= 0 ? 0 : 4), 0, 1, 127, 0, 0, 1, 0, 0};
    if (!write_all(client, reply, sizeof(reply)) || upstream < 0) return;
  }
  {
    std::lock_guard lock(mutex_);
    // Listed so that the destructor can shut down and close it too; the client was listed by
    // accept_loop().
    open_fds_.push_back(upstream);
  }
  // Once the copying ends, both sockets are shut down so that each peer sees the end.
  pump(client, upstream, tunnel_target);
  ::shutdown(client, SHUT_RDWR);
  ::shutdown(upstream, SHUT_RDWR);
}

}  // namespace taloma::test
