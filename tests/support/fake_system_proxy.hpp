/*
 * Plays the system proxy from memory: a test scripts the answers, lets the code under test read or
 * disable, then checks the counters. One mutex guards answers and counts, so both may run on
 * different threads.
 */
#pragma once

#include <mutex>

#include "platform/system_proxy.hpp"

namespace taloma::test {

// Answers what the test set; counts the readings and the switch-offs.
class FakeSystemProxy : public platform::SystemProxy {
 public:
  void set(core::Result<platform::SystemProxySettings> settings) {
    std::lock_guard lock(mutex_);
    settings_ = std::move(settings);
  }
  void set_disable_result(core::Status result) {
    std::lock_guard lock(mutex_);
    disable_result_ = std::move(result);
  }
  core::Result<platform::SystemProxySettings> read_settings() override {
    std::lock_guard lock(mutex_);
    ++reads_;
    return settings_;
  }
  // Only counts and answers; the scripted settings stay as they are, so a later reading still
  // returns them.
  core::Status disable() override {
    std::lock_guard lock(mutex_);
    ++disables_;
    return disable_result_;
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  int disables() const {
    std::lock_guard lock(mutex_);
    return disables_;
  }

 private:
  mutable std::mutex mutex_;
  // Until set() is called, a reading succeeds with default settings.
  core::Result<platform::SystemProxySettings> settings_ = platform::SystemProxySettings{};
  core::Status disable_result_;
  int reads_ = 0;
  int disables_ = 0;
};

}  // namespace taloma::test
