#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/clock.hpp"
#include "rt/task.hpp"

namespace taloma::rt {

// A value that tasks can wait on. Waits are cancellable and time out on the current clock.
template <class T>
class Watch {
 public:
  Watch() = default;
  explicit Watch(T value) : value_(std::move(value)) {}

  void set(T value) {
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
      ++version_;
    }
    cv_.notify_all();
  }
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  std::uint64_t version() const {
    std::lock_guard lock(mutex_);
    return version_;
  }
  // Waits until pred(value) holds, `timeout_ms` pass or the current task is stopped.
  // The value when pred held, else nullopt.
  std::optional<T> wait_until(const std::function<bool(const T&)>& pred, std::uint64_t timeout_ms) {
    auto timer = clock_ptr();  // held for the whole wait
    std::unique_lock lock(mutex_);
    bool ok = timer->wait_for(lock, cv_, timeout_ms, current_stop_token(), [&] { return pred(value_); });
    if (!ok) return std::nullopt;
    return value_;
  }
  // Waits for any change after version `seen`.
  bool wait_changed(std::uint64_t seen, std::uint64_t timeout_ms) {
    auto timer = clock_ptr();
    std::unique_lock lock(mutex_);
    return timer->wait_for(lock, cv_, timeout_ms, current_stop_token(), [&] { return version_ != seen; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  T value_{};
  std::uint64_t version_ = 0;
};

}  // namespace taloma::rt
