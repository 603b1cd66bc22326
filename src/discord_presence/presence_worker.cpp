/*
 * Keeps one background thread that owns the connection to Discord and feeds it texts through a
 * channel. A sync reuses the running worker or starts a new one, then queues its text; a stop
 * removes the stored sender and queues a stop message. The worker alternates between trying to
 * connect and serving a live connection, and carries a text that failed over to the next
 * connection. A finished flag tells later syncs whether a worker has ended, and makes a new worker
 * wait for the old one. Code that needs both state locks must take the worker lock before the
 * sender lock.
 */
#include "discord_presence/presence_worker.hpp"

#include <optional>
#include <system_error>
#include <utility>

#include "core/log.hpp"
#include "discord_presence/activity.hpp"

namespace taloma::discord_presence {
namespace {

core::AppError state_lock_error() {
  return core::make_app_error(kPresenceStateLockFailedCode, kPresenceStateLockFailedMessage);
}

enum class Next { Reconnect, End };

// Connected: sends each new text until a send fails (reconnect) or the worker is told to end.
Next serve_connection(PresenceReceiver& receiver, discord_ipc::DiscordIpcSocket& record,
                      std::optional<std::string>& pending) {
  // Starts empty on each connection, so the first text after a reconnect goes out even if the
  // previous connection already showed it.
  std::optional<std::string> last_sent;
  if (pending) {
    // Dropped silently when it fails right after connecting: it was already tried once.
    if (discord_set_activity(record.socket, *pending)) last_sent = std::move(pending);
    pending.reset();
  }
  for (;;) {
    // Blocks without a time limit, so a connection that drops while idle is noticed only when the
    // next text fails to send.
    auto got = receiver.recv();
    if (got.outcome == PresenceReceiver::Outcome::Closed) {
      (void)discord_ipc::close_ipc_socket(record.socket);
      return Next::End;
    }
    if (got.message.kind == PresenceMessage::Kind::Stop) {
      (void)discord_set_activity(record.socket, "{}");
      (void)discord_ipc::close_ipc_socket(record.socket);
      return Next::End;
    }
    if (last_sent && *last_sent == got.message.text) continue;
    auto sent = discord_set_activity(record.socket, got.message.text);
    if (sent) {
      last_sent = std::move(got.message.text);
      continue;
    }
    log::warn(log::module_target("discord_presence"), "[discord-presence] Failed to set activity: {}",
              sent.error().text);
    // Kept for the next connection: if A was sent and B fails, B is tried once more right after
    // reconnecting, unless a newer text replaces it first.
    pending = std::move(got.message.text);
    return Next::Reconnect;
  }
}

}  // namespace

const PresenceSettings& presence_settings(const state::BridgeState& state) {
  // Never destroyed: a sync late in the process's end still finds it.
  static const auto* production = new PresenceSettings();
  if (auto provided = state.provided<PresenceSettings>()) return *provided;
  return *production;
}

void WorkerEnd::mark() {
  {
    // Set under the mutex, so a waiter cannot test the flag, miss the notify and then sleep for
    // good.
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  cv_.notify_all();
}

bool WorkerEnd::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void WorkerEnd::wait() const {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return finished_; });
}

bool WorkerEnd::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return finished_; });
}

void run_presence_worker(PresenceReceiver receiver, std::string client_id, const discord_ipc::IpcSettings& settings) {
  discord_ipc::DiscordIpcSocket record(std::move(client_id));
  std::optional<std::string> pending;
  for (;;) {
    if (!discord_ipc::connect_discord_ipc(record, settings)) {
      auto got = receiver.recv_for(kRetryWaitMs);
      if (got.outcome == PresenceReceiver::Outcome::TimedOut) continue;
      if (got.outcome == PresenceReceiver::Outcome::Closed || got.message.kind == PresenceMessage::Kind::Stop) return;
      // Only the newest text survives while disconnected: with A waiting, an arriving B replaces
      // it.
      pending = std::move(got.message.text);
      continue;
    }
    if (serve_connection(receiver, record, pending) == Next::End) return;
  }
}

void presence_worker_main(PresenceReceiver receiver, std::string client_id, discord_ipc::IpcSettings settings,
                          std::shared_ptr<const WorkerEnd> predecessor, std::shared_ptr<WorkerEnd> end) {
  // Bounded: a stopped worker ends within its socket time-outs.
  if (predecessor) predecessor->wait();
  run_presence_worker(std::move(receiver), std::move(client_id), settings);
  end->mark();
}

core::Status sync_discord_presence(state::BridgeState& state, std::string application_id, std::string activity_json) {
  // Declared outside the block so the send below happens after both locks are released.
  std::optional<PresenceSender> sender;
  {
    auto worker = state.discordWorker.lock();
    if (worker.poisoned) return std::unexpected(state_lock_error());
    auto stored = state.discordSender.lock();
    if (stored.poisoned) return std::unexpected(state_lock_error());

    const auto& current = *worker.guard;
    // Reuse needs a live worker and a stored sender. After a stop the sender is gone although the
    // thread may still run, so this takes the other branch and the old end becomes the
    // predecessor.
    if (current && !current->end->finished() && *stored.guard) {
      sender = (*stored.guard)->sender;
    } else {
      const PresenceSettings& settings = presence_settings(state);
      auto [tx, rx] = presence_channel();
      auto end = std::make_shared<WorkerEnd>();
      std::shared_ptr<const WorkerEnd> predecessor = current ? current->end : nullptr;
      std::thread thread;
      try {
        // A throw here leaves both state slots as they were, because they are assigned only after
        // the thread has started.
        thread = settings.start_thread(
            [rx = std::move(rx), id = std::move(application_id), ipc = settings.ipc, predecessor, end]() mutable {
              presence_worker_main(std::move(rx), std::move(id), std::move(ipc), std::move(predecessor),
                                   std::move(end));
            });
      } catch (const std::system_error& e) {
        return core::app_error("INTERNAL_ERROR", "Failed to start Discord presence worker",
                               nlohmann::json{{"reason", e.what()}});
      }
      *worker.guard = std::make_shared<state::DiscordWorker>(std::move(thread), std::move(end));
      *stored.guard = std::make_shared<state::DiscordSender>(state::DiscordSender{tx});
      sender = std::move(tx);
    }
  }
  (void)sender->send(PresenceMessage::activity(std::move(activity_json)));
  return {};
}

core::Status stop_discord_presence(state::BridgeState& state) {
  std::shared_ptr<state::DiscordSender> taken;
  {
    auto stored = state.discordSender.lock();
    if (stored.poisoned) return std::unexpected(state_lock_error());
    // The worker slot stays filled, so the next sync still finds the old end to wait for. A second
    // stop finds no sender and succeeds without sending.
    taken = std::move(*stored.guard);
    stored.guard->reset();
  }
  if (taken) (void)taken->sender.send(PresenceMessage::stop());
  return {};
}

}  // namespace taloma::discord_presence

namespace taloma::state {

DiscordWorker::~DiscordWorker() {
  // Never waited for: a worker ends by itself on stop or once its channel closes.
  if (thread.joinable()) thread.detach();
}

}  // namespace taloma::state
