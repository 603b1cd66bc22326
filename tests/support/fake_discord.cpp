/*
 * Plays the server side of a local IPC socket on one background thread. start() opens the listener
 * and a wake pipe and hands both to serve(), which accepts clients, cuts their byte streams into
 * frames, records them and sends the scripted handshake answer. mutex_ guards the events, options
 * and counters shared with test threads, while the connection map belongs to the serving thread
 * alone. stop() wakes that thread through the pipe and joins it; events and counters carry over to
 * a later start().
 */
#include "support/fake_discord.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <stdexcept>

namespace taloma::test {
namespace {

// Writes the low byte first: 258 becomes 02 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t get_u32(const std::string& in, std::size_t at) {
  std::uint32_t v = 0;
  // The step through unsigned char keeps bytes from 0x80 up from being sign-extended into the
  // higher bits. The caller must make sure that four bytes exist at the given place.
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  return v;
}

std::string frame(std::uint32_t opcode, const std::string& payload) {
  std::string out;
  put_u32(out, opcode);
  put_u32(out, static_cast<std::uint32_t>(payload.size()));
  return out + payload;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a vanished client into a failed send; without it SIGPIPE could end the
    // whole test process. The rest of the bytes is then dropped, and the read side notices the
    // end.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The buffer keeps bytes that don't yet make a whole frame, and answered limits the handshake
// reply to one per connection.
struct Connection {
  int index = 0;
  std::string buffer;
  bool answered = false;
};

}  // namespace

nlohmann::json fake_discord_ready() {
  return {{"cmd", "DISPATCH"},
          {"evt", "READY"},
          {"nonce", nullptr},
          {"data", {{"v", 1}, {"user", {{"id", "1"}, {"username", "fake"}}}}}};
}

FakeDiscordPeer::FakeDiscordPeer(std::filesystem::path path, Options options)
    : path_(std::move(path)), options_(options) {
  start();
}

FakeDiscordPeer::~FakeDiscordPeer() { stop(); }

// Does nothing while the thread runs. The socket listens before the thread starts, so clients can
// connect as soon as this returns.
void FakeDiscordPeer::start() {
  if (thread_.joinable()) return;
  std::filesystem::create_directories(path_.parent_path());
  // bind fails on an existing path, so a leftover socket file has to go first.
  std::filesystem::remove(path_);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path_.string();
  // Equal length is refused too, which leaves room for the closing zero byte.
  if (p.size() >= sizeof addr.sun_path) throw std::runtime_error("fake Discord path too long: " + p);
  std::memcpy(addr.sun_path, p.data(), p.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("fake Discord could not listen at " + p + ": " + std::strerror(errno));
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    ::close(fd);
    throw std::runtime_error("fake Discord: no pipe");
  }
  wake_write_ = wake[1];
  thread_ = std::thread([this, fd, r = wake[0]] { serve(fd, r); });
}

void FakeDiscordPeer::stop() {
  if (!thread_.joinable()) return;
  (void)!::write(wake_write_, "x", 1);
  // The thread closes the listener, its clients and the read end of the pipe itself, so the write
  // end is closed only after the join.
  thread_.join();
  ::close(wake_write_);
  wake_write_ = -1;
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

void FakeDiscordPeer::set_reply(HandshakeReply reply) {
  std::lock_guard lock(mutex_);
  options_.reply = reply;
}

void FakeDiscordPeer::record(PeerEvent event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  // Notified after the lock is released, so a woken waiter can take it at once.
  cv_.notify_all();
}

void FakeDiscordPeer::serve(int listen_fd, int wake_fd) {
  std::map<int, Connection> conns;
  // The event needs the index, so it is recorded before the entry is erased. References into that
  // entry are invalid afterwards.
  auto drop = [&](int fd, PeerEvent::Kind kind) {
    record(PeerEvent{kind, conns[fd].index, 0, {}});
    ::close(fd);
    conns.erase(fd);
  };
  for (;;) {
    // Rebuilt for every poll: the wake pipe at 0, the listener at 1, clients from 2 on. A client
    // accepted below is not in this set and is first read after the next poll.
    std::vector<pollfd> fds{{wake_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
    for (const auto& [fd, c] : conns) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        std::lock_guard lock(mutex_);
        conns[c] = Connection{connections_++, {}, false};
      }
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      // Hang-ups and errors count as well as data; recv then returns 0 or less and the connection
      // is dropped.
      if (!fds[i].revents) continue;
      const int fd = fds[i].fd;
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        drop(fd, PeerEvent::Kind::ClientEnd);
        continue;
      }
      Connection& conn = conns[fd];
      conn.buffer.append(buf, static_cast<std::size_t>(n));
      bool closed = false;
      // One read may carry several frames or part of one. A header of 8 bytes announcing 10 needs
      // 18 in the buffer; with 15 the loop stops and waits for more. closed is tested first
      // because conn no longer exists after a drop.
      while (!closed && conn.buffer.size() >= 8) {
        const std::uint32_t opcode = get_u32(conn.buffer, 0);
        const std::uint32_t length = get_u32(conn.buffer, 4);
        if (conn.buffer.size() < 8 + static_cast<std::size_t>(length)) break;
        std::string payload = conn.buffer.substr(8, length);
        conn.buffer.erase(0, 8 + static_cast<std::size_t>(length));
        record(PeerEvent{PeerEvent::Kind::Frame, conn.index, opcode, payload});
        Options options;
        {
          std::lock_guard lock(mutex_);
          // Copied for each frame, so set_reply() takes effect on a running peer.
          options = options_;
          if (opcode == 1) ++commands_seen_;
        }
        if (opcode == 0 && !conn.answered) {
          conn.answered = true;
          switch (options.reply) {
            case HandshakeReply::Ready: write_all(fd, frame(1, fake_discord_ready().dump())); break;
            case HandshakeReply::ErrorFrame:
              write_all(fd, frame(2, R"({"code":4000,"message":"Invalid Client ID"})"));
              break;
            case HandshakeReply::NotJson: write_all(fd, frame(1, "READY, but not JSON")); break;
            case HandshakeReply::ShortBody: {
              std::string bytes = frame(1, fake_discord_ready().dump());
              // The header still announces the full length, so the client is left five bytes short
              // when the connection closes.
              write_all(fd, bytes.substr(0, bytes.size() - 5));
              drop(fd, PeerEvent::Kind::PeerClosed);
              closed = true;
              break;
            }
            case HandshakeReply::HugeLength: {
              std::string header;
              put_u32(header, 1);
              put_u32(header, 1u << 20);
              write_all(fd, header);
              break;
            }
            case HandshakeReply::Silence: break;
          }
        }
        if (!closed && opcode == 1 && options.close_after_commands) {
          std::lock_guard lock(mutex_);
          // Equality fires once: with a limit of 2, the second command closes its connection and a
          // third leaves its own open. This lock must end before drop(), whose record() takes the
          // same mutex.
          closed = commands_seen_ == *options.close_after_commands;
        }
        // A short reply has already dropped the connection, and a second drop would close the
        // descriptor twice.
        if (closed && conns.contains(fd)) drop(fd, PeerEvent::Kind::PeerClosed);
      }
    }
  }
  for (auto& [fd, c] : conns) ::close(fd);
  ::close(listen_fd);
  ::close(wake_fd);
}

std::vector<PeerEvent> FakeDiscordPeer::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<PeerEvent> FakeDiscordPeer::frames(std::optional<std::uint32_t> opcode) const {
  std::vector<PeerEvent> out;
  for (auto& e : events()) {
    if (e.kind == PeerEvent::Kind::Frame && (!opcode || e.opcode == *opcode)) out.push_back(e);
  }
  return out;
}

std::vector<nlohmann::json> FakeDiscordPeer::commands() const {
  std::vector<nlohmann::json> out;
  // A payload that doesn't parse appears as a discarded JSON value, so the list keeps one entry
  // per command.
  for (auto& e : frames(1)) out.push_back(e.json());
  return out;
}

int FakeDiscordPeer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool FakeDiscordPeer::wait_until(const std::function<bool(const std::vector<PeerEvent>&)>& pred,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // pred runs with mutex_ held, so it must use the list it is given; calling events() or frames()
  // inside it would deadlock.
  return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
}

bool FakeDiscordPeer::wait_for_frames(std::size_t n, std::optional<std::uint32_t> opcode,
                                      std::chrono::milliseconds timeout) const {
  return wait_until(
      [&](const std::vector<PeerEvent>& events) {
        std::size_t count = 0;
        for (const auto& e : events) {
          if (e.kind == PeerEvent::Kind::Frame && (!opcode || e.opcode == *opcode)) ++count;
        }
        return count >= n;
      },
      timeout);
}

}  // namespace taloma::test
