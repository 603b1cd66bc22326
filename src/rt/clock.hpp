#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace taloma::rt {

// Injectable time. Every timed wait of the back end goes through the current clock so that
// tests can run long loops in virtual time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint64_t now_unix_ms() = 0;   // wall clock
  virtual std::uint64_t monotonic_ms() = 0;  // never goes backwards
  // Waits until `ms` have passed or `stop` is requested; false when woken by the stop.
  virtual bool sleep_ms(std::uint64_t ms, std::stop_token stop) = 0;
  // Waits on `cv` (with `lock` held) until pred() holds, `ms` pass, or `stop` is requested.
  // Returns pred() at the end. Implementations must wake on notify, on the deadline and on stop.
  virtual bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, std::uint64_t ms,
                        std::stop_token stop, const std::function<bool()>& pred) = 0;
};

// The system clock and steady timers.
std::shared_ptr<Clock> system_clock();

// The process-wide current clock (the system clock unless a test installed another).
Clock& clock();
std::shared_ptr<Clock> clock_ptr();
// Installs `c` (nullptr restores the system clock); also redirects core::now_unix_ms.
void set_clock(std::shared_ptr<Clock> c);

// RAII installation for tests.
class ScopedClock {
 public:
  explicit ScopedClock(std::shared_ptr<Clock> c);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  std::shared_ptr<Clock> previous_;
};

// Virtual time for tests. Time moves only through advance() or, in auto-advance mode, when a
// sleep or timed wait begins: then the clock jumps to that wait's deadline at once, so an hour-long
// periodic loop finishes in milliseconds. Time never goes backwards.
class VirtualClock : public Clock {
 public:
  explicit VirtualClock(std::uint64_t start_unix_ms = 1'700'000'000'000, bool auto_advance = false);
  std::uint64_t now_unix_ms() override;
  std::uint64_t monotonic_ms() override;
  bool sleep_ms(std::uint64_t ms, std::stop_token stop) override;
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, std::uint64_t ms,
                std::stop_token stop, const std::function<bool()>& pred) override;

  // Moves time forward by `ms`, waking every wait whose deadline is reached, in deadline order.
  void advance(std::uint64_t ms);
  void set_auto_advance(bool on);
  // Number of sleeps and timed waits parked right now.
  std::size_t waiters() const;
  // The earliest deadline among the parked waits not yet woken, if any.
  std::optional<std::uint64_t> next_wake_ms() const;
  // Blocks (real time, up to `real_timeout_ms`) until at least `n` waits are parked. Tests use it
  // to know a task has reached its sleep before they advance time.
  bool wait_for_waiters(std::size_t n, std::uint64_t real_timeout_ms = 5000) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace taloma::rt
