/*
 * Serves SOCKS5 and HTTP proxy clients on one listening socket and relays each connection over
 * loopback, directly or through an upstream proxy. start() binds and launches a detached accept
 * thread, which gives each client a thread running serve(). There the request is parsed, the
 * router picks a route, and open_through() dials and, for a proxy node, shakes hands with it; then
 * the client gets its answer and bytes are pumped both ways. Refusals and failures come back as a
 * Dialled value, which each client protocol turns into its own reply.
 */
#include "mixed_inbound.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <openssl/evp.h>

namespace fake_sing_box {
namespace {

// Milliseconds of silence allowed per poll, not per handshake: each chunk that arrives starts the
// count again.
constexpr int kHandshakeTimeoutMs = 10000;
// Cap on a buffered HTTP head. It is tested before each read, so a head can pass it by one read:
// one byte in http_connect_handshake(), up to 4096 in serve().
constexpr std::size_t kMaxHeader = 64 * 1024;

// Loops because recv may hand over fewer bytes than asked for. It takes no more than n, so
// whatever follows a handshake stays in the socket for the relay. False means timeout, end of
// stream or error, and the buffer may then be partly filled.
bool read_exact(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, kHandshakeTimeoutMs) <= 0) return false;
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // by default end the whole process.
    const ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    p += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}
bool write_all(int fd, const std::string& s) { return write_all(fd, s.data(), s.size()); }

// Loopback only: these tests never leave the machine.
std::optional<sockaddr_storage> loopback_target(const std::string& host, int port, socklen_t& len) {
  sockaddr_storage ss{};
  // No resolver is used: "localhost" is mapped by hand, and any other name fails both inet_pton
  // calls and yields nullopt.
  std::string h = host == "localhost" ? "127.0.0.1" : host;
  // inet_pton does not accept the bracketed URL form, so "[::1]" becomes "::1".
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) return std::nullopt;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
    return ss;
  }
  if (::inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    // For IPv6 the only loopback address is ::1, so there is no range to test.
    if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return std::nullopt;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
    return ss;
  }
  return std::nullopt;
}

int dial(const sockaddr_storage& ss, socklen_t len) {
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // On success the caller owns the descriptor; on failure it is closed here and -1 is returned.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string peer_ip(int fd, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  char buf[INET6_ADDRSTRLEN] = "";
  // Set before getpeername so that a failure leaves port 0 beside the empty address.
  port = 0;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  }
  return buf;
}

bool split_host_port(const std::string& s, std::string& host, int& port) {
  // The last colon separates the port, so the colons inside "[::1]:443" stay in the host, which
  // keeps its brackets. On a false return host may already be overwritten; serve() assigns it
  // again where it goes on.
  const auto colon = s.rfind(':');
  if (colon == std::string::npos || colon + 1 >= s.size()) return false;
  host = s.substr(0, colon);
  const std::string p = s.substr(colon + 1);
  // At most five characters, all digits, keeps stoi from throwing. 99999 still gets through here
  // and is stopped by the range test below.
  if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
  port = std::stoi(p);
  return port > 0 && port <= 65535;
}

void no_delay(int fd) {
  // Turns Nagle's algorithm off, so short handshake messages and small relayed chunks are not held
  // back to be merged.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

std::string host_port(const std::string& host, int port) {
  // An IPv6 literal needs brackets to keep its colons apart from the port: "::1" and 80 give
  // "[::1]:80".
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string base64(const std::string& text) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. Seven bytes need 4 * (9 / 3) + 1 = 13.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // The returned length leaves out the NUL, so this trims it: 13 becomes 12 in the case above.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// SOCKS5 CONNECT on an open connection to the upstream, with username and password when given.
bool socks5_handshake(int fd, const OutboundInfo& node, const std::string& host, int port, std::string& why) {
  const bool auth = !node.username.empty() || !node.password.empty();
  // The lengths are explicit because the messages contain NUL bytes, at which a plain literal
  // would be cut off. The bytes are version 5, the number of methods, then the methods: 0 for none
  // and 2 for username and password.
  const std::string greeting = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  unsigned char chosen[2];
  // The comma expression sets why and then returns false. The descriptor stays open on failure;
  // open_through() closes it.
  if (!write_all(fd, greeting) || !read_exact(fd, chosen, 2) || chosen[0] != 0x05) return why = "bad greeting", false;
  if (chosen[1] == 0x02) {
    // Each length travels in a single byte, so 255 is the most that can be encoded; a longer value
    // would wrap and garble the message.
    if (node.username.size() > 255 || node.password.size() > 255) return why = "credential too long", false;
    std::string sub(1, '\x01');
    sub += static_cast<char>(node.username.size());
    sub += node.username;
    sub += static_cast<char>(node.password.size());
    sub += node.password;
    unsigned char status[2];
    if (!write_all(fd, sub) || !read_exact(fd, status, 2) || status[1] != 0x00) return why = "authentication refused", false;
  } else if (chosen[1] != 0x00) {
    return why = "no acceptable authentication method", false;
  }
  std::string request("\x05\x01\x00", 3);
  unsigned char addr[16];
  // Address literals go out in binary, type 1 with 4 bytes or type 4 with 16. Anything else is
  // sent as a name, type 3, and left to the upstream to resolve.
  if (::inet_pton(AF_INET, host.c_str(), addr) == 1) {
    request += '\x01';
    request.append(reinterpret_cast<const char*>(addr), 4);
  } else if (::inet_pton(AF_INET6, host.c_str(), addr) == 1) {
    request += '\x04';
    request.append(reinterpret_cast<const char*>(addr), 16);
  } else {
    if (host.size() > 255) return why = "host name too long", false;
    request += '\x03';
    request += static_cast<char>(host.size());
    request += host;
  }
  // The port goes high byte first: 8080 is 0x1f90 and is sent as 0x1f, 0x90.
  request += static_cast<char>((port >> 8) & 0xff);
  request += static_cast<char>(port & 0xff);
  unsigned char head[4];
  if (!write_all(fd, request) || !read_exact(fd, head, 4) || head[0] != 0x05) return why = "bad reply", false;
  if (head[1] != 0x00) return why = "upstream replied " + std::to_string(head[1]), false;
  // What is left of the reply is the bound address plus two port bytes: 4 + 2 = 6 for IPv4, 16 + 2
  // = 18 for IPv6. Zero marks a name, sized below, or an unknown type.
  std::size_t rest = head[3] == 0x01 ? 6 : head[3] == 0x04 ? 18 : 0;
  if (head[3] == 0x03) {
    unsigned char n = 0;
    if (!read_exact(fd, &n, 1)) return why = "bad reply", false;
    rest = n + 2u;
  }
  // The bound address is not used, but it must be read off the socket, or the relay would pass it
  // to the client as the target's first bytes.
  std::string bound(rest, '\0');
  if (rest == 0 || !read_exact(fd, bound.data(), rest)) return why = "bad reply", false;
  return true;
}

// HTTP CONNECT on an open connection to the upstream, with basic proxy authorisation when given.
bool http_connect_handshake(int fd, const OutboundInfo& node, const std::string& host, int port, std::string& why) {
  const std::string target = host_port(host, port);
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!node.username.empty() || !node.password.empty())
    request += "Proxy-Authorization: Basic " + base64(node.username + ":" + node.password) + "\r\n";
  request += "\r\n";
  if (!write_all(fd, request)) return why = "write failed", false;
  std::string head;
  // Reading one byte at a time stops exactly after the blank line. Bytes beyond it belong to the
  // tunnel, and this function has no way to hand them back.
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    char ch = 0;
    if (head.size() > kMaxHeader || !read_exact(fd, &ch, 1)) return why = "bad reply", false;
    head += ch;
  }
  // The status code follows the first space: in "HTTP/1.1 200 OK" the space is at 8 and the code
  // is compared at 9. On a mismatch the whole status line goes into why.
  const auto space = head.find(' ');
  if (space == std::string::npos || head.compare(space + 1, 3, "200") != 0)
    return why = "upstream replied " + head.substr(0, head.find("\r\n")), false;
  return true;
}

}  // namespace

// The router, traffic, log and state are kept by reference and used from detached threads, so they
// must outlive those threads, as must the listener itself.
MixedListener::MixedListener(MixedInbound options, const Router& router, Traffic& traffic, Log& log, StateFile& state)
    : options_(std::move(options)), router_(router), traffic_(traffic), log_(log), state_(state) {}

void MixedListener::record_failure(const Route& route, const std::string& target, const std::string& reason) {
  state_.update([&](nlohmann::json& doc) {
    auto& list = doc["outbound_failures"];
    // A key that does not exist yet comes back as null and is turned into an array here.
    if (!list.is_array()) list = nlohmann::json::array();
    // Keeps the newest 100 entries: with 100 in the list, the oldest goes before the new one is
    // added.
    if (list.size() >= 100) list.erase(list.begin());
    list.push_back({{"outbound", route.chain.empty() ? "" : route.chain.back()},
                    {"type", route.exit.type},
                    {"target", target},
                    {"reason", reason}});
  });
}

int MixedListener::open_through(const Route& route, const std::string& host, int port, Dialled& result) {
  const std::string target = host_port(host, port);
  const std::string in_tag = "inbound/mixed[" + options_.tag + "]";
  // Covers the returns below that set nothing themselves: a route error, a node type that cannot
  // be carried and an upstream off loopback.
  result = Dialled::Failed;
  if (route.error) {
    log_.error(in_tag + ": route " + target + ": " + *route.error);
    record_failure(route, target, *route.error);
    return -1;
  }
  const OutboundInfo& exit = route.exit;
  const std::string out_tag = "outbound/" + exit.type + "[" + exit.tag + "]";
  // A block is the configured outcome, so it is logged but not recorded as a failure.
  if (exit.type == "block") {
    log_.info(out_tag + ": blocked connection to " + target);
    result = Dialled::NotAllowed;
    return -1;
  }
  if (exit.type == "direct") {
    socklen_t len = 0;
    // Checked before any socket exists, so a destination off loopback is never dialled directly.
    const auto addr = loopback_target(host, port, len);
    if (!addr) {
      log_.warn(in_tag + ": refused non-loopback destination " + target);
      result = Dialled::NotAllowed;
      return -1;
    }
    const int fd = dial(*addr, len);
    if (fd < 0) {
      log_.error(out_tag + ": dial " + target + ": connection refused");
      result = Dialled::Refused;
      return -1;
    }
    no_delay(fd);
    log_.info(out_tag + ": outbound connection to " + target);
    result = Dialled::Ok;
    return fd;
  }
  // Must come before the dial: past this point the exit is a plain socks or http node, which the
  // choice of handshake below relies on.
  if ((exit.type != "socks" && exit.type != "http") || exit.tls) {
    const std::string reason = "the stand-in cannot carry traffic through a " + exit.type + (exit.tls ? " outbound with TLS" : " outbound");
    log_.error(out_tag + ": " + target + ": " + reason);
    record_failure(route, target, reason);
    return -1;
  }
  socklen_t len = 0;
  // Only the node's own server has to be on loopback. The requested host is handed to it as text,
  // so it may be any name.
  const auto upstream = loopback_target(exit.server, exit.server_port, len);
  if (!upstream) {
    const std::string reason = "server " + host_port(exit.server, exit.server_port) + " is not on loopback";
    log_.error(out_tag + ": " + target + ": " + reason);
    record_failure(route, target, reason);
    return -1;
  }
  const int fd = dial(*upstream, len);
  if (fd < 0) {
    const std::string reason = "dial " + host_port(exit.server, exit.server_port) + ": connection refused";
    log_.error(out_tag + ": " + target + ": " + reason);
    record_failure(route, target, reason);
    result = Dialled::Refused;
    return -1;
  }
  no_delay(fd);
  std::string why;
  const bool ok = exit.type == "socks" ? socks5_handshake(fd, exit, host, port, why)
                                       : http_connect_handshake(fd, exit, host, port, why);
  // The descriptor belongs to this function until it is returned, so a failed handshake has to
  // close it here.
  if (!ok) {
    ::close(fd);
    log_.error(out_tag + ": " + target + ": " + why);
    record_failure(route, target, why);
    result = Dialled::Refused;
    return -1;
  }
  log_.info(out_tag + ": outbound connection to " + target);
  state_.update([&](nlohmann::json& doc) {
    auto& count = doc["outbound_connections"][exit.tag];
    // Counts successful connections through proxy nodes per tag; direct ones return earlier. The
    // first sees null and stores 1.
    count = count.is_number() ? count.get<int>() + 1 : 1;
  });
  result = Dialled::Ok;
  return fd;
}

std::optional<std::string> MixedListener::start() {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // Takes address literals only: a name such as "localhost" fails both parses and is reported as a
  // bad address.
  if (::inet_pton(AF_INET, options_.listen.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(options_.port));
    len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, options_.listen.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(options_.port));
    len = sizeof(sockaddr_in6);
  } else {
    return "listen " + options_.listen + ": bad address";
  }
  const std::string where = "listen tcp " + options_.listen + ":" + std::to_string(options_.port);
  fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return where + ": " + std::strerror(errno);
  // Lets the port be bound again while connections of an earlier run are still in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd_, 64) != 0)
    return where + ": bind: " + std::strerror(errno);
  // With a configured port of 0 the kernel picks a free one, so the real number is read back from
  // the socket.
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &blen);
  port_ = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                     : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  // Started last, when fd_ and port_ are set. The thread is detached and keeps using this object,
  // so the listener must stay alive.
  std::thread([this] { accept_loop(); }).detach();
  return std::nullopt;
}

std::string MixedListener::address() const {
  const bool v6 = options_.listen.find(':') != std::string::npos;
  // Uses the port that was actually bound, not the configured one, which may be 0.
  return (v6 ? "[" + options_.listen + "]" : options_.listen) + ":" + std::to_string(port_);
}

void MixedListener::accept_loop() {
  while (true) {
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // An interrupted call, or a client that gave up before it was accepted, says nothing about
      // the listening socket, so the loop goes on; other errors end it.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    no_delay(client);
    std::thread([this, client] {
      // The client descriptor is closed after serve() returns, whichever way it returns, so
      // serve() must not close it itself.
      serve(client);
      ::close(client);
    }).detach();
  }
}

void MixedListener::serve(int client) {
  unsigned char first = 0;
  // The first byte picks the protocol: 5 is the SOCKS version, and no HTTP method starts with that
  // byte.
  if (!read_exact(client, &first, 1)) return;
  const std::string tag = "inbound/mixed[" + options_.tag + "]";
  int src_port = 0;
  const std::string src_ip = peer_ip(client, src_port);
  std::string host, leftover, kind;
  int port = 0;
  int target = -1;
  // What the client hears once the target answered (or did not).
  std::function<bool(Dialled)> reply;

  if (first == 0x05) {
    kind = "socks";
    unsigned char n = 0;
    if (!read_exact(client, &n, 1)) return;
    std::string methods(n, '\0');
    if (n > 0 && !read_exact(client, methods.data(), n)) return;
    // A NUL in the list is method 0, no authentication, the only one accepted here. Without it the
    // client is told 0xff, none acceptable.
    if (methods.find('\0') == std::string::npos) {
      write_all(client, std::string("\x05\xff", 2));
      return;
    }
    write_all(client, std::string("\x05\x00", 2));
    // Version, command, a reserved byte and the address type. Binary addresses are turned back
    // into text below, so that open_through() gets one form for all clients.
    unsigned char head[4];
    if (!read_exact(client, head, 4) || head[0] != 0x05) return;
    if (head[3] == 0x01) {
      unsigned char a[4];
      if (!read_exact(client, a, 4)) return;
      char buf[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, a, buf, sizeof buf);
      host = buf;
    } else if (head[3] == 0x04) {
      unsigned char a[16];
      if (!read_exact(client, a, 16)) return;
      char buf[INET6_ADDRSTRLEN];
      ::inet_ntop(AF_INET6, a, buf, sizeof buf);
      host = buf;
    } else if (head[3] == 0x03) {
      unsigned char len = 0;
      if (!read_exact(client, &len, 1)) return;
      host.assign(len, '\0');
      if (len > 0 && !read_exact(client, host.data(), len)) return;
    } else {
      return;
    }
    unsigned char p[2];
    if (!read_exact(client, p, 2)) return;
    // High byte first: 0x01 and 0xbb give 256 + 187 = 443.
    port = (p[0] << 8) | p[1];
    const auto answer = [client](unsigned char code) {
      // The bound address is reported as IPv4 zeros with port 0.
      const char r[10] = {0x05, static_cast<char>(code), 0x00, 0x01, 0, 0, 0, 0, 0, 0};
      return write_all(client, r, sizeof r);
    };
    // Only CONNECT, command 1, is served; code 7 says the command is not supported.
    if (head[1] != 0x01) {
      answer(0x07);
      return;
    }
    // SOCKS reply codes: 2 is not allowed, 5 is connection refused, and 1, general failure, covers
    // Failed.
    reply = [answer](Dialled d) {
      return answer(d == Dialled::Ok ? 0x00 : d == Dialled::NotAllowed ? 0x02 : d == Dialled::Refused ? 0x05 : 0x01);
    };
  } else {
    kind = "http";
    // The byte used to detect the protocol is already off the socket and has to be put back in
    // front.
    std::string head(1, static_cast<char>(first));
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (head.size() > kMaxHeader) return;
      char buf[4096];
      pollfd pfd{client, POLLIN, 0};
      if (::poll(&pfd, 1, kHandshakeTimeoutMs) <= 0) return;
      const ssize_t got = ::recv(client, buf, sizeof buf, 0);
      if (got <= 0) return;
      head.append(buf, static_cast<std::size_t>(got));
    }
    const auto end = head.find("\r\n\r\n") + 4;
    // Unlike the byte-wise upstream read, the loop above may take in bytes past the blank line.
    // They are kept and sent to the target before the relay starts.
    leftover = head.substr(end);
    head.resize(end);
    const auto line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    // The method ends at the first space and the version starts after the last; a line with fewer
    // than two spaces is dropped without an answer.
    const auto sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return;
    const std::string method = line.substr(0, sp1), uri = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string version = line.substr(sp2 + 1);
    if (method == "CONNECT") {
      if (!split_host_port(uri, host, port)) {
        write_all(client, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
        return;
      }
      reply = [client](Dialled d) {
        return write_all(client, d == Dialled::Ok           ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                 : d == Dialled::NotAllowed ? "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n"
                                                            : "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n");
      };
    } else {
      // Absolute form: forward the request with an origin-form target and no proxy headers.
      if (uri.rfind("http://", 0) != 0) {
        write_all(client, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
        return;
      }
      const auto slash = uri.find('/', 7);
      const std::string authority = uri.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
      const std::string path = slash == std::string::npos ? "/" : uri.substr(slash);
      if (!split_host_port(authority, host, port)) {
        // No usable port at the end, so the whole authority is the host, with HTTP's default port.
        host = authority;
        port = 80;
      }
      std::string rest;
      std::size_t pos = line_end + 2;
      while (pos < head.size()) {
        const auto next = head.find("\r\n", pos);
        const std::string h = head.substr(pos, next - pos);
        pos = next + 2;
        if (h.empty()) break;
        // Header names are case-insensitive, so the name is lowered for the test, while the
        // original line is what gets forwarded.
        std::string lower = h.substr(0, h.find(':'));
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lower.rfind("proxy-", 0) == 0) continue;
        rest += h + "\r\n";
      }
      // The rebuilt head goes in front of any body bytes already read, so the target sees them in
      // order.
      leftover = method + " " + path + " " + version + "\r\n" + rest + "\r\n" + leftover;
      reply = [client](Dialled d) {
        // Nothing is sent on success, since the target's own response is the client's answer.
        if (d == Dialled::Ok) return true;
        return write_all(client, d == Dialled::NotAllowed ? "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n"
                                                          : "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n");
      };
    }
  }

  log_.info(tag + ": inbound connection to " + host_port(host, port));
  // This is a copy, so a later select() affects new connections and leaves this one on its path.
  const Route route = router_.route();
  Dialled dialled = Dialled::Failed;
  target = open_through(route, host, port, dialled);
  if (target < 0) {
    reply(dialled);
    return;
  }
  // The client has gone. The connection is not in Traffic yet, so the target socket is all there
  // is to release.
  if (!reply(Dialled::Ok)) {
    ::close(target);
    return;
  }
  // The chain is stored reversed, exit first: a route through "group" to "node" is listed as
  // "node", "group".
  auto conn = traffic_.open({{"network", "tcp"},
                             {"type", "mixed/" + options_.tag},
                             {"sourceIP", src_ip},
                             {"sourcePort", std::to_string(src_port)},
                             {"destinationIP", host},
                             {"destinationPort", std::to_string(port)},
                             {"host", ""},
                             {"dnsMode", "normal"},
                             {"processPath", ""}},
                            nlohmann::json(std::vector<std::string>(route.chain.rbegin(), route.chain.rend())));
  if (!leftover.empty()) {
    if (write_all(target, leftover)) traffic_.add_upload(*conn, leftover.size());
  }
  // Relay until both sides have closed their halves.
  bool client_open = true, target_open = true;
  char buf[16384];
  while (client_open || target_open) {
    // A half that has ended asks for no input any more, while the other one is still watched.
    pollfd fds[2] = {{client, static_cast<short>(client_open ? POLLIN : 0), 0},
                     {target, static_cast<short>(target_open ? POLLIN : 0), 0}};
    // No timeout: an idle connection stays open until one side acts.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (client_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t got = ::recv(client, buf, sizeof buf, 0);
      // End of input or a failed write ends this direction only. Shutting down the target's write
      // half passes the end on, so a client that has finished sending can still receive the
      // response.
      if (got <= 0 || !write_all(target, buf, static_cast<std::size_t>(got))) {
        client_open = false;
        ::shutdown(target, SHUT_WR);
      } else {
        traffic_.add_upload(*conn, static_cast<std::uint64_t>(got));
      }
    }
    if (target_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t got = ::recv(target, buf, sizeof buf, 0);
      // The same in the other direction: the client sees the end of the response but may go on
      // sending.
      if (got <= 0 || !write_all(client, buf, static_cast<std::size_t>(got))) {
        target_open = false;
        ::shutdown(client, SHUT_WR);
      } else {
        traffic_.add_download(*conn, static_cast<std::uint64_t>(got));
      }
    }
  }
  // Takes the connection off the active list; the client socket is left to the thread that called
  // serve().
  traffic_.close(conn);
  ::close(target);
}

}  // namespace fake_sing_box
