#pragma once

// A stand-in for the Discord desktop client's local IPC endpoint: a Unix socket at a given path
// (<dir>/<prefix>discord-ipc-<n>) that speaks the real framing, records every frame and
// connection end in order, and answers the handshake as scripted. Several may listen at once;
// one may start late or be restarted at the same path.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace taloma::test {

enum class HandshakeReply {
  Ready,       // a READY dispatch frame
  ErrorFrame,  // an error frame (opcode 2, {"code", "message"})
  NotJson,     // a frame whose body is not JSON
  ShortBody,   // a header promising more than is sent, then the connection closes
  HugeLength,  // a header announcing 1 MiB, then nothing
  Silence,     // no answer at all; the connection stays open
};

struct PeerEvent {
  enum class Kind {
    Frame,       // a frame from the client
    ClientEnd,   // the client shut down or closed its end
    PeerClosed,  // this peer closed the connection (scripted)
  };
  Kind kind = Kind::Frame;
  int connection = 0;  // in accept order over the peer's whole life, from 0
  std::uint32_t opcode = 0;
  std::string payload;

  nlohmann::json json() const { return nlohmann::json::parse(payload, nullptr, false); }
};

struct PeerOptions {
  HandshakeReply reply = HandshakeReply::Ready;
  // Closes the connection that carries the k-th command (opcode 1) counted over all connections.
  std::optional<int> close_after_commands;
};

class FakeDiscordPeer {
 public:
  using Options = PeerOptions;

  // Starts listening at once; parent folders are created.
  explicit FakeDiscordPeer(std::filesystem::path path, Options options = {});
  FakeDiscordPeer(std::filesystem::path path, HandshakeReply reply) : FakeDiscordPeer(std::move(path), Options{reply, {}}) {}
  ~FakeDiscordPeer();
  FakeDiscordPeer(const FakeDiscordPeer&) = delete;
  FakeDiscordPeer& operator=(const FakeDiscordPeer&) = delete;

  // Closes the listener and every connection and removes the socket file; start() listens again.
  void stop();
  void start();
  void set_reply(HandshakeReply reply);

  const std::filesystem::path& path() const { return path_; }
  std::vector<PeerEvent> events() const;
  std::vector<PeerEvent> frames(std::optional<std::uint32_t> opcode = std::nullopt) const;
  // Payloads of the commands (opcode 1) as JSON, in arrival order.
  std::vector<nlohmann::json> commands() const;
  int connections() const;

  // Real-time wait (bounded) until `pred` holds over the recorded events.
  bool wait_until(const std::function<bool(const std::vector<PeerEvent>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool wait_for_frames(std::size_t n, std::optional<std::uint32_t> opcode = std::nullopt,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  void serve(int listen_fd, int wake_fd);
  void record(PeerEvent event);

  std::filesystem::path path_;
  Options options_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<PeerEvent> events_;
  int connections_ = 0;
  int commands_seen_ = 0;
  std::thread thread_;
  int wake_write_ = -1;
};

// The JSON of a READY dispatch, as the peer sends it.
nlohmann::json fake_discord_ready();

}  // namespace taloma::test
