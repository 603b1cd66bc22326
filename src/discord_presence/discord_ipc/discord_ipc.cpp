#include "discord_presence/discord_ipc/discord_ipc.hpp"

#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "discord_presence/discord_ipc/json_reader.hpp"

namespace taloma::discord_ipc {
namespace {

IpcError os_error(int err) { return IpcError{std::system_category().message(err)}; }
std::unexpected<IpcError> fail(std::string_view text) { return std::unexpected(IpcError{std::string(text)}); }

void put_u32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_u32(const std::uint8_t* in) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(in[i]) << (8 * i);
  return v;
}

void set_timeouts(int fd, std::chrono::milliseconds timeout) {
  const auto ms = timeout.count() > 0 ? timeout.count() : 1;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Any socket may sit at a path in a shared temporary folder; only our own user's is Discord's.
bool peer_is_our_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// A connected socket at `path`, or -1.
int try_connect(const std::string& path, std::chrono::milliseconds timeout) {
  auto addr = detail::unix_address(path);
  if (!addr) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  set_timeouts(fd, timeout);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 || !peer_is_our_user(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Fills the buffer. By a `deadline`, each receive waits only for what is left of the time, so a
// peer sending a byte at a time cannot stretch the wait; without one, each waits for the
// socket's own time-out.
IpcStatus read_exact_by(int socket, std::span<std::uint8_t> buffer,
                        std::optional<std::chrono::steady_clock::time_point> deadline) {
  while (!buffer.empty()) {
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(os_error(EAGAIN));
      set_timeouts(socket, left);
    }
    const ssize_t n = ::recv(socket, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) return fail(kUnexpectedEofText);
    buffer = buffer.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// The whole reply must come within one time-out, however it is cut up.
IpcStatus handshake(const DiscordIpcSocket& record, std::chrono::milliseconds timeout) {
  nlohmann::json hello = nlohmann::json::object();
  hello["client_id"] = record.client_id;
  hello["v"] = 1;
  if (auto st = send_frame(record.socket, hello, kOpHandshake); !st) return st;

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::array<std::uint8_t, 8> header{};
  if (auto st = read_exact_by(record.socket, header, deadline); !st) return st;
  const std::uint32_t length = get_u32(header.data() + 4);
  if (length > kMaxHandshakeReplyBytes) return fail(kReplyTooLongText);
  std::vector<std::uint8_t> body(length);
  if (auto st = read_exact_by(record.socket, body, deadline); !st) return st;
  // Later calls on the socket wait per call again.
  set_timeouts(record.socket, timeout);
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  if (auto bad = utf8_error(text)) return fail(*bad);
  // Any well-formed reply completes the handshake, an error reply included.
  if (auto st = check_json_text(text); !st) return fail(st.error());
  return {};
}

}  // namespace

DiscordIpcSocket::~DiscordIpcSocket() {
  if (socket >= 0) ::close(socket);
}

namespace detail {

std::optional<sockaddr_un> unix_address(std::string_view path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

}  // namespace detail

IpcStatus connect_discord_ipc(DiscordIpcSocket& record, const IpcSettings& settings) {
  int fd = -1;
  for (std::size_t attempt = 0; attempt < kSocketAttempts && fd < 0; ++attempt) {
    fd = try_connect(discord_ipc_candidate_path(discord_ipc_socket_dir(settings.env), attempt), settings.io_timeout);
  }
  if (fd < 0) return fail(kConnectFailedText);
  if (record.socket >= 0) ::close(record.socket);
  record.socket = fd;
  return handshake(record, settings.io_timeout);
}

IpcStatus send_frame(int socket, const nlohmann::json& value, std::uint8_t opcode) {
  const std::string payload = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (payload.size() > UINT32_MAX) return fail("Discord IPC payload is too long");
  std::array<std::uint8_t, 8> header{};
  put_u32(header.data(), opcode);
  put_u32(header.data() + 4, static_cast<std::uint32_t>(payload.size()));
  if (auto st = socket_write_all(socket, header); !st) return st;
  return socket_write_all(socket, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

IpcStatus socket_write_all(int socket, std::span<const std::uint8_t> bytes) {
  if (socket < 0) return fail(kNoSocketText);
  while (!bytes.empty()) {
    // Linux has no per-socket switch for SIGPIPE; a peer that has gone must not end the process.
    const ssize_t n = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) return fail(kWriteZeroText);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

IpcStatus socket_read_exact(int socket, std::span<std::uint8_t> buffer) {
  if (socket < 0) return fail(kNoSocketText);
  return read_exact_by(socket, buffer, std::nullopt);
}

IpcStatus close_ipc_socket(int socket) {
  (void)send_frame(socket, nlohmann::json::object(), kOpClose);
  if (socket < 0) return fail(kNoSocketText);
  (void)::shutdown(socket, SHUT_RDWR);
  return {};
}

}  // namespace taloma::discord_ipc
