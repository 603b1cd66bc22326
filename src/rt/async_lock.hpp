#pragma once

#include <memory>
#include <optional>

namespace taloma::rt {

// One permit. Waiting is cancellable; a guard may be moved and released from any thread.
class AsyncLock {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();
    void release();
    bool owns() const { return lock_ != nullptr; }

   private:
    friend class AsyncLock;
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    AsyncLock* lock_ = nullptr;
  };

  AsyncLock();
  ~AsyncLock();
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  std::optional<Guard> try_lock();
  // Waits for the permit; nullopt when the current task is asked to stop first.
  std::optional<Guard> lock();
  bool is_locked() const;

 private:
  void unlock();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace taloma::rt
