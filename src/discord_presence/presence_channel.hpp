#pragma once

// The presence worker's channel: unbounded, first in first out (but a stop goes to the front),
// many senders, one receiver.
// Closed for the receiver once every sender is gone; closed for senders once the receiver is.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace taloma::discord_presence {

struct PresenceMessage {
  enum class Kind { Activity, Stop };
  Kind kind = Kind::Stop;
  std::string text;  // the activity text; empty for a stop

  static PresenceMessage activity(std::string text) { return {Kind::Activity, std::move(text)}; }
  static PresenceMessage stop() { return {Kind::Stop, {}}; }
  bool operator==(const PresenceMessage&) const = default;
};

namespace detail {
struct ChannelState;
}

class PresenceReceiver;

class PresenceSender {
 public:
  PresenceSender(const PresenceSender& other);
  PresenceSender& operator=(const PresenceSender& other);
  PresenceSender(PresenceSender&& other) noexcept = default;
  PresenceSender& operator=(PresenceSender&& other) noexcept;
  ~PresenceSender();

  // Thread-safe; never blocks. False when the receiver is gone (the message is dropped). A stop
  // is received before the texts already queued.
  bool send(PresenceMessage message) const;

 private:
  friend std::pair<PresenceSender, PresenceReceiver> presence_channel();
  explicit PresenceSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
  void release();
  std::shared_ptr<detail::ChannelState> state_;
};

class PresenceReceiver {
 public:
  enum class Outcome { Message, Closed, TimedOut };
  struct Received {
    Outcome outcome;
    PresenceMessage message;  // only with Message
  };

  PresenceReceiver(PresenceReceiver&&) noexcept = default;
  PresenceReceiver& operator=(PresenceReceiver&&) = delete;
  PresenceReceiver(const PresenceReceiver&) = delete;
  // Discards what is still queued and refuses later sends.
  ~PresenceReceiver();

  // Waits without a time-out: a message, or Closed once the queue is empty and no sender is left.
  Received recv();
  // The same, or TimedOut after `ms` on the current clock (rt::clock()).
  Received recv_for(std::uint64_t ms);

 private:
  friend std::pair<PresenceSender, PresenceReceiver> presence_channel();
  explicit PresenceReceiver(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
  Received take_locked();
  std::shared_ptr<detail::ChannelState> state_;
};

std::pair<PresenceSender, PresenceReceiver> presence_channel();

}  // namespace taloma::discord_presence
