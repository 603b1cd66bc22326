#pragma once

// What a test page reports back to its test, one JSON value at a time, through a command only the
// test's invoke handler knows. Reports of the form {"step": ..., "value": ...} can be taken by step.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace taloma::shell::testing {

class PageReports {
 public:
  void push(nlohmann::json j) {
    {
      std::lock_guard lock(m_);
      items_.push_back(std::move(j));
    }
    cv_.notify_all();
  }

  void clear() {
    std::lock_guard lock(m_);
    items_.clear();
  }

  // The oldest report; null after the limit.
  nlohmann::json next(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, limit, [&] { return !items_.empty(); })) return nullptr;
    auto j = std::move(items_.front());
    items_.pop_front();
    return j;
  }

  // The value of the oldest report of `step`, skipping others; null after the limit.
  nlohmann::json next(const std::string& step, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(m_);
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (it->is_object() && it->value("step", nlohmann::json()) == step) {
          auto value = it->value("value", nlohmann::json());
          items_.erase(it);
          return value;
        }
      }
      if (cv_.wait_until(lock, end) == std::cv_status::timeout) return nullptr;
    }
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<nlohmann::json> items_;
};

}  // namespace taloma::shell::testing
