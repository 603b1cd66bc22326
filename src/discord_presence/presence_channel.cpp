/*
 * Carries messages between threads through one ChannelState that the sender and receiver handles
 * share. Its mutex guards the queue, the count of live senders and the receiver's flag, and each
 * change that can end a receiver's wait notifies cv. Copying a sender raises the count and release
 * lowers it; moving one passes its share on unchanged.
 */
#include "discord_presence/presence_channel.hpp"

#include <condition_variable>
#include <stop_token>

#include "rt/clock.hpp"

namespace taloma::discord_presence {

namespace detail {
struct ChannelState {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::deque<PresenceMessage> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

std::pair<PresenceSender, PresenceReceiver> presence_channel() {
  auto state = std::make_shared<detail::ChannelState>();
  // Counts the sender made below, whose constructor does not count itself.
  state->senders = 1;
  return {PresenceSender(state), PresenceReceiver(state)};
}

PresenceSender::PresenceSender(const PresenceSender& other) : state_(other.state_) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
}

PresenceSender& PresenceSender::operator=(const PresenceSender& other) {
  if (this != &other) {
    PresenceSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

PresenceSender& PresenceSender::operator=(PresenceSender&& other) noexcept {
  if (this != &other) {
    // Gives up the old share first; otherwise that channel's count would never reach zero and its
    // receiver would never see Closed.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

PresenceSender::~PresenceSender() { release(); }

void PresenceSender::release() {
  // A moved-from sender has no state and no share to return.
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    --state_->senders;
    // Notified under the lock: a virtual-clock wait re-checks its predicate only then.
    state_->cv.notify_all();
  }
  // Reset only after the lock is gone, since this may destroy the mutex.
  state_.reset();
}

bool PresenceSender::send(PresenceMessage message) const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  if (!state_->receiver_alive) return false;
  // A stop overtakes the texts still queued: a worker held by a peer that does not read would
  // otherwise send each of them first.
  if (message.kind == PresenceMessage::Kind::Stop) {
    state_->queue.push_front(std::move(message));
  } else {
    state_->queue.push_back(std::move(message));
  }
  state_->cv.notify_all();
  return true;
}

PresenceReceiver::~PresenceReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
  // Senders can keep the state alive, so the texts are freed here.
  state_->queue.clear();
}

// The caller must hold the mutex. The queue comes before the sender count, so messages left by
// departed senders are still delivered before Closed.
PresenceReceiver::Received PresenceReceiver::take_locked() {
  if (!state_->queue.empty()) {
    Received r{Outcome::Message, std::move(state_->queue.front())};
    state_->queue.pop_front();
    return r;
  }
  return {state_->senders == 0 ? Outcome::Closed : Outcome::TimedOut, {}};
}

PresenceReceiver::Received PresenceReceiver::recv() {
  std::unique_lock lock(state_->mutex);
  // With this predicate true, take_locked cannot answer TimedOut.
  state_->cv.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
  return take_locked();
}

PresenceReceiver::Received PresenceReceiver::recv_for(std::uint64_t ms) {
  // Held for the wait: a test may swap the installed clock meanwhile.
  const auto clock = rt::clock_ptr();
  std::unique_lock lock(state_->mutex);
  clock->wait_for(lock, state_->cv, ms, std::stop_token(),
                  [&] { return !state_->queue.empty() || state_->senders == 0; });
  // Judges by the state, not the wait's result, so a message that arrives just at the time-out is
  // still returned.
  return take_locked();
}

}  // namespace taloma::discord_presence
