#pragma once

#include <mutex>
#include <optional>

#include "platform/login_item.hpp"

namespace taloma::test {

// Remembers the registration in memory; a failure can be set for the next calls.
class FakeLoginItem : public platform::LoginItem {
 public:
  core::Result<bool> is_enabled() override {
    std::lock_guard lock(mutex_);
    if (fail_) return std::unexpected(*fail_);
    return enabled_;
  }
  core::Status set_enabled(bool on) override {
    std::lock_guard lock(mutex_);
    ++changes_;
    if (fail_) return std::unexpected(*fail_);
    enabled_ = on;
    return {};
  }
  // Every later call fails with `error`; none: they succeed again.
  void fail_with(std::optional<core::AppError> error) {
    std::lock_guard lock(mutex_);
    fail_ = std::move(error);
  }
  int changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
  }

 private:
  mutable std::mutex mutex_;
  bool enabled_ = false;
  int changes_ = 0;
  std::optional<core::AppError> fail_;
};

}  // namespace taloma::test
