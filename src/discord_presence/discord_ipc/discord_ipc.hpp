#pragma once

// The client side of the Discord desktop client's local IPC: a Unix stream socket carrying
// frames of an 8-byte header (opcode, payload length; both unsigned 32-bit little endian) and
// a compact JSON payload. All calls block on one socket and log nothing; a failure is a value
// with the text that the caller may show.

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "discord_presence/discord_ipc/socket_paths.hpp"

namespace taloma::discord_ipc {

struct IpcError {
  std::string text;
  bool operator==(const IpcError&) const = default;
};
using IpcStatus = std::expected<void, IpcError>;

inline constexpr std::string_view kNoSocketText = "Couldn't retrieve the Discord IPC socket";
inline constexpr std::string_view kConnectFailedText = "Couldn't connect to the Discord IPC socket";
inline constexpr std::string_view kWriteZeroText = "failed to write whole buffer";
inline constexpr std::string_view kUnexpectedEofText = "failed to fill whole buffer";
inline constexpr std::string_view kReplyTooLongText = "Discord IPC handshake reply is too long";

inline constexpr std::uint8_t kOpHandshake = 0;
inline constexpr std::uint8_t kOpFrame = 1;
inline constexpr std::uint8_t kOpClose = 2;

// A handshake reply announcing more than this fails like any failed connection.
inline constexpr std::uint32_t kMaxHandshakeReplyBytes = 64 * 1024;

struct IpcSettings {
  EnvLookup env = process_environment();  // read anew for every attempt
  // Receive and send time-out of every socket, connect included: a peer that accepts and then
  // stays silent fails the attempt instead of holding the caller. The handshake's reply must
  // come whole within it.
  std::chrono::milliseconds io_timeout{5000};
};

// The connection record. Owned by one thread; dropping it closes a held descriptor.
struct DiscordIpcSocket {
  explicit DiscordIpcSocket(std::string id) : client_id(std::move(id)) {}
  ~DiscordIpcSocket();
  DiscordIpcSocket(const DiscordIpcSocket&) = delete;
  DiscordIpcSocket& operator=(const DiscordIpcSocket&) = delete;

  const std::string client_id;
  int socket = -1;  // -1: none
};

// Tries the 40 candidate paths in order, without pause; the first connection whose peer runs
// as our own user replaces (and closes) the record's socket, then the handshake runs on it,
// its reply bounded by one io_timeout in all.
// After failed attempts the record keeps its old socket; after a failed handshake the new one.
IpcStatus connect_discord_ipc(DiscordIpcSocket& record, const IpcSettings& settings);

// Header, then (only when the header went out whole) the compact payload.
IpcStatus send_frame(int socket, const nlohmann::json& value, std::uint8_t opcode);
// Writes every byte; an interrupted send is repeated. An empty sequence makes no call.
IpcStatus socket_write_all(int socket, std::span<const std::uint8_t> bytes);
// Fills the whole buffer; an interrupted receive is repeated. An empty buffer makes no call.
IpcStatus socket_read_exact(int socket, std::span<std::uint8_t> buffer);
// Sends the close frame {} and shuts the socket down both ways, ignoring both outcomes; the
// descriptor stays open until the record is dropped. Fails only without a socket.
IpcStatus close_ipc_socket(int socket);

namespace detail {
// The address of `path`, or none when it does not fit sun_path with its NUL or holds a NUL.
std::optional<sockaddr_un> unix_address(std::string_view path);
}  // namespace detail

}  // namespace taloma::discord_ipc
