#pragma once

// Discord Rich Presence: one plain thread owns the connection to the Discord client and is fed
// activity texts and stops through its channel. The request bodies only start that thread and
// queue messages; they never wait for Discord.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/app_error.hpp"
#include "discord_presence/discord_ipc/discord_ipc.hpp"
#include "discord_presence/presence_channel.hpp"
#include "state/bridge_state.hpp"

namespace taloma::discord_presence {

// A failed connection pass waits this long (on rt::clock()) unless a message comes first.
inline constexpr std::uint64_t kRetryWaitMs = 3000;

inline constexpr std::string_view kPresenceStateLockFailedCode = "DISCORD_PRESENCE_STATE_LOCK_FAILED";
inline constexpr std::string_view kPresenceStateLockFailedMessage = "Failed to access Discord presence state";

using ThreadStarter = std::function<std::thread(std::move_only_function<void()>)>;

// Provided with the shared state (tests hand in their own socket folder and time-outs).
struct PresenceSettings {
  discord_ipc::IpcSettings ipc;
  // Throws std::system_error when no thread can be had, as std::thread does.
  ThreadStarter start_thread = [](std::move_only_function<void()> body) { return std::thread(std::move(body)); };
};

// The settings a new worker of `state` copies when it starts: the provided ones, or the
// production values when none were provided.
const PresenceSettings& presence_settings(const state::BridgeState& state);

// The end of one worker thread, shared with whoever asks or waits for it.
class WorkerEnd {
 public:
  void mark();
  bool finished() const;
  void wait() const;
  // Real time; true once finished.
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool finished_ = false;
};

// The worker's body; returns on stop or once the channel is closed.
void run_presence_worker(PresenceReceiver receiver, std::string client_id, const discord_ipc::IpcSettings& settings);

// The thread's entry. A worker started while its stopped predecessor is still ending waits for
// that end before it connects, so the predecessor's clear never lands after the new activity.
void presence_worker_main(PresenceReceiver receiver, std::string client_id, discord_ipc::IpcSettings settings,
                          std::shared_ptr<const WorkerEnd> predecessor, std::shared_ptr<WorkerEnd> end);

// "discord:syncPresence". Takes the worker lock, then the sender lock; starts a worker with
// `application_id` when none runs (a running one keeps its own id), then queues the text.
// Errors: DISCORD_PRESENCE_STATE_LOCK_FAILED (no details) on a poisoned lock; INTERNAL_ERROR
// "Failed to start Discord presence worker" {reason} when no thread can be started.
core::Status sync_discord_presence(state::BridgeState& state, std::string application_id, std::string activity_json);

// "discord:stop". Takes the stored sending end out and queues a stop to its worker, so that a
// later sync starts a new worker. Without a sending end it does nothing. Fails only on a
// poisoned sender lock.
core::Status stop_discord_presence(state::BridgeState& state);

}  // namespace taloma::discord_presence

namespace taloma::state {

// BridgeState's `discordWorker`: the current worker thread, detached when replaced.
struct DiscordWorker {
  DiscordWorker(std::thread t, std::shared_ptr<discord_presence::WorkerEnd> e)
      : thread(std::move(t)), end(std::move(e)) {}
  ~DiscordWorker();
  DiscordWorker(const DiscordWorker&) = delete;
  DiscordWorker& operator=(const DiscordWorker&) = delete;

  std::thread thread;
  std::shared_ptr<discord_presence::WorkerEnd> end;
};

// BridgeState's `discordSender`: the sending end of that worker's channel.
struct DiscordSender {
  discord_presence::PresenceSender sender;
};

}  // namespace taloma::state
