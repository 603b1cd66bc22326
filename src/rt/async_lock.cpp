/*
 * Represents the permit as a flag rather than a held mutex, which lets a guard be released on
 * another thread. The mutex covers just the tests and changes of the flag, and lock() sleeps on
 * the condition variable until unlock() clears it. Guards keep a bare pointer, so the AsyncLock
 * must outlive them.
 */
#include "rt/async_lock.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "rt/scheduler.hpp"
#include "rt/task.hpp"

namespace taloma::rt {

struct AsyncLock::Impl {
  mutable std::mutex mutex;
  std::condition_variable_any cv;
  bool locked = false;
};

AsyncLock::Guard::Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}

AsyncLock::Guard& AsyncLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

AsyncLock::Guard::~Guard() { release(); }

void AsyncLock::Guard::release() {
  // Clearing the pointer first makes a second release() do nothing.
  if (auto* l = std::exchange(lock_, nullptr)) l->unlock();
}

AsyncLock::AsyncLock() : impl_(std::make_unique<Impl>()) {}
AsyncLock::~AsyncLock() = default;

std::optional<AsyncLock::Guard> AsyncLock::try_lock() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->locked) return std::nullopt;
  impl_->locked = true;
  return Guard(this);
}

std::optional<AsyncLock::Guard> AsyncLock::lock() {
  if (auto guard = try_lock()) return guard;
  // Declared before the mutex lock, so it ends after the mutex has been released.
  WaitScope waiting;
  std::unique_lock lock(impl_->mutex);
  // The wait returns the predicate's value, so a free permit is taken even when a stop was
  // requested.
  if (!impl_->cv.wait(lock, current_stop_token(), [&] { return !impl_->locked; })) return std::nullopt;
  impl_->locked = true;
  return Guard(this);
}

bool AsyncLock::is_locked() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->locked;
}

void AsyncLock::unlock() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->locked = false;
  }
  // All, not one: a single woken waiter may be leaving on its stop request instead.
  impl_->cv.notify_all();
}

}  // namespace taloma::rt
