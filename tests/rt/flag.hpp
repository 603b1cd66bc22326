#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace taloma::rt::testing {

// A one-shot event shared between a test and its threads (held by shared_ptr on both sides).
class Flag {
 public:
  static std::shared_ptr<Flag> make() { return std::make_shared<Flag>(); }
  void set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    cv_.notify_all();
  }
  // Real-time wait with a generous bound; true once set.
  bool wait(int ms = 10000) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return set_; });
  }
  bool is_set() {
    std::lock_guard lock(mutex_);
    return set_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace taloma::rt::testing
