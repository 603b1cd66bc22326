#pragma once

#include <mutex>

#include "platform/system_proxy.hpp"

namespace taloma::test {

// Answers what the test set; counts the readings.
class FakeSystemProxy : public platform::SystemProxy {
 public:
  void set(core::Result<platform::SystemProxySettings> settings) {
    std::lock_guard lock(mutex_);
    settings_ = std::move(settings);
  }
  core::Result<platform::SystemProxySettings> read_settings() override {
    std::lock_guard lock(mutex_);
    ++reads_;
    return settings_;
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  mutable std::mutex mutex_;
  core::Result<platform::SystemProxySettings> settings_ = platform::SystemProxySettings{};
  int reads_ = 0;
};

}  // namespace taloma::test
