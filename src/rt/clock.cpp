/*
 * Holds the process-wide clock and offers two kinds: one on real time, and one whose time is moved
 * by advance() or, with auto_advance, by the waits themselves. A blocking wait on the virtual
 * clock parks under its deadline in an ordered map. Advancing steps through the due deadlines and
 * wakes the waits there. Parking and advancing both happen under Impl::mutex, so a wake-up cannot
 * fall between a wait's check and its sleep.
 */
#include "rt/clock.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <utility>

#include "core/clock.hpp"
#include "rt/scheduler.hpp"

namespace taloma::rt {
namespace {

// About a century; keeps steady-clock deadlines far from overflow for "forever" waits.
constexpr std::uint64_t kMaxWaitMs = 100ULL * 365 * 24 * 3600 * 1000;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares by subtraction because a + b might already have wrapped: with a one below the maximum
  // and b = 5, 5 > 1 yields the maximum.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::chrono::steady_clock::time_point steady_deadline(std::uint64_t ms) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(ms, kMaxWaitMs));
}

class SystemClock final : public Clock {
 public:
  std::uint64_t now_unix_ms() override { return core::unix_ms_of(std::chrono::system_clock::now()); }
  std::uint64_t monotonic_ms() override {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now().time_since_epoch())
                  .count();
    // The steady clock's epoch is unspecified, and a negative count would turn into a huge
    // unsigned value.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  }
  bool sleep_ms(std::uint64_t ms, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    if (ms == 0) return true;
    WaitScope waiting;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // Nobody notifies this local variable, so just the deadline or a stop ends the wait; the false
    // predicate sends spurious wake-ups back to sleep.
    cv.wait_until(lock, stop, steady_deadline(ms), [] { return false; });
    return !stop.stop_requested();
  }
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, std::uint64_t ms,
                std::stop_token stop, const std::function<bool()>& pred) override {
    // A condition that already holds wins over a stop request and over a zero wait.
    if (pred()) return true;
    WaitScope waiting;
    return cv.wait_until(lock, stop, steady_deadline(ms), pred);
  }
};

// The installed clock. Leaked on purpose: detached threads may still read it during exit.
struct Current {
  std::mutex mutex;
  std::shared_ptr<Clock> clock;
};

Current& current() {
  static Current* c = new Current{{}, system_clock()};
  return *c;
}

std::uint64_t installed_wall_clock() { return clock_ptr()->now_unix_ms(); }

}  // namespace

std::shared_ptr<Clock> system_clock() {
  // One shared instance, so that set_clock() can recognise the system clock by comparing pointers.
  static auto* instance = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *instance;
}

std::shared_ptr<Clock> clock_ptr() {
  auto& c = current();
  std::lock_guard lock(c.mutex);
  return c.clock;
}

// The reference does not keep the clock alive. It is good for as long as the clock stays installed
// or has another owner; hold clock_ptr() across a possible change.
Clock& clock() { return *clock_ptr(); }

void set_clock(std::shared_ptr<Clock> c) {
  auto sys = system_clock();
  if (!c) c = sys;
  // Compared before c is moved into the slot.
  bool is_system = c == sys;
  {
    auto& cur = current();
    std::lock_guard lock(cur.mutex);
    cur.clock = std::move(c);
  }
  // Called after the slot is filled and its mutex released, since installed_wall_clock() takes
  // that mutex to read the slot.
  core::set_wall_clock_source(is_system ? nullptr : &installed_wall_clock);
}

// previous_ is read before the body installs the new clock. Nested scopes must end in reverse
// order, or a later one puts back a clock that should be gone.
ScopedClock::ScopedClock(std::shared_ptr<Clock> c) : previous_(clock_ptr()) { set_clock(std::move(c)); }
ScopedClock::~ScopedClock() { set_clock(std::move(previous_)); }

// ---- VirtualClock ----

struct VirtualClock::Impl {
  struct Waiter {
    std::condition_variable_any* cv;
    // Set once the wait has been woken but may not have left the map yet; without it advance_to()
    // would pick the same entry again.
    bool fired = false;
  };
  using Key = std::pair<std::uint64_t, std::uint64_t>;  // deadline, sequence

  mutable std::mutex mutex;
  // Signalled whenever a wait parks or leaves; advance() and wait_for_waiters() listen.
  mutable std::condition_variable_any changed;
  std::atomic<std::uint64_t> elapsed{0};  // written under `mutex`, read freely
  std::uint64_t start_unix_ms;
  bool auto_advance;
  // Keeps keys with equal deadlines distinct and orders them by time of parking.
  std::uint64_t next_seq = 0;
  std::map<Key, Waiter> waiters;

  Impl(std::uint64_t start, bool automatic) : start_unix_ms(start), auto_advance(automatic) {}

  std::uint64_t now() const { return elapsed.load(std::memory_order_acquire); }

  Key park(std::uint64_t deadline, std::condition_variable_any* cv) {
    Key key{deadline, next_seq++};
    waiters.emplace(key, Waiter{cv});
    changed.notify_all();
    return key;
  }
  void leave(const Key& key) {
    waiters.erase(key);
    changed.notify_all();
  }

  // Moves time to `target`, waking due waits in deadline order. With `settle`, each woken wait
  // is given (bounded real) time to leave before the next one is woken.
  void advance_to(std::unique_lock<std::mutex>& lock, std::uint64_t target, bool settle) {
    for (;;) {
      // The search starts over each round because settling releases the mutex, and waits may park
      // or leave meanwhile.
      auto it = std::find_if(waiters.begin(), waiters.end(), [&](const auto& w) { return !w.second.fired; });
      if (it == waiters.end() || it->first.first > target) break;
      // Copied, as the entry may be erased while the mutex is released below.
      Key key = it->first;
      // Time stops at each due deadline on the way. From 0 with waits at 100 and 250, advancing by
      // 200 wakes the first at 100 and ends at 200 with the second still parked.
      if (key.first > now()) elapsed.store(key.first, std::memory_order_release);
      it->second.fired = true;
      it->second.cv->notify_all();
      if (settle) {
        changed.wait_for(lock, std::chrono::seconds(2), [&] { return !waiters.contains(key); });
      }
    }
    if (target > now()) elapsed.store(target, std::memory_order_release);
  }
};

namespace {

// Locks the caller's mutex and the clock's together, so that a wait re-checks its deadline and
// blocks atomically with respect to advance(), which notifies while holding the clock's mutex.
class BothLocks {
 public:
  BothLocks(std::unique_lock<std::mutex>& outer, std::mutex& inner) : outer_(outer), inner_(inner) {}
  void lock() {
    // The caller's mutex comes first, the order in which wait_for() takes the two; the reverse
    // could deadlock.
    outer_.lock();
    inner_.lock();
  }
  void unlock() {
    inner_.unlock();
    outer_.unlock();
  }

 private:
  std::unique_lock<std::mutex>& outer_;
  std::mutex& inner_;
};

}  // namespace

VirtualClock::VirtualClock(std::uint64_t start_unix_ms, bool auto_advance)
    : impl_(std::make_shared<Impl>(start_unix_ms, auto_advance)) {}

std::uint64_t VirtualClock::now_unix_ms() { return saturating_add(impl_->start_unix_ms, impl_->now()); }

std::uint64_t VirtualClock::monotonic_ms() { return impl_->now(); }

bool VirtualClock::sleep_ms(std::uint64_t ms, std::stop_token stop) {
  auto& s = *impl_;
  if (stop.stop_requested()) return false;
  std::unique_lock lock(s.mutex);
  std::uint64_t deadline = saturating_add(s.now(), ms);
  if (s.auto_advance) {
    // Jumps to the deadline without blocking, waking other waits that fall due on the way.
    s.advance_to(lock, deadline, false);
    return !stop.stop_requested();
  }
  if (s.now() >= deadline) return true;
  WaitScope waiting;
  std::condition_variable_any cv;
  auto key = s.park(deadline, &cv);
  cv.wait(lock, stop, [&] { return s.now() >= deadline; });
  // The wait returns with the mutex held, so the entry is gone before the local condition variable
  // it points to is destroyed.
  s.leave(key);
  return !stop.stop_requested();
}

bool VirtualClock::wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, std::uint64_t ms,
                            std::stop_token stop, const std::function<bool()>& pred) {
  auto& s = *impl_;
  BothLocks both(lock, s.mutex);
  // The caller already holds the outer mutex, so taking the inner one brings both into the locked
  // state that cv.wait() expects.
  s.mutex.lock();
  std::uint64_t deadline = saturating_add(s.now(), ms);
  bool result;
  if (pred()) {
    result = true;
  } else if (s.auto_advance) {
    std::unique_lock inner(s.mutex, std::adopt_lock);
    s.advance_to(inner, deadline, false);
    // Gives up ownership without unlocking, because the shared exit below unlocks the mutex.
    inner.release();
    result = pred();
  } else if (s.now() >= deadline || stop.stop_requested()) {
    result = false;
  } else {
    WaitScope waiting;
    // Parks the caller's own condition variable, so both its usual notifier and advance() can end
    // the wait.
    auto key = s.park(deadline, &cv);
    cv.wait(both, stop, [&] { return pred() || s.now() >= deadline; });
    // Asked again, since the wait may also have ended by deadline or stop, which must give false
    // unless the condition holds.
    result = pred();
    s.leave(key);
  }
  s.mutex.unlock();
  return result;
}

void VirtualClock::advance(std::uint64_t ms) {
  auto& s = *impl_;
  std::unique_lock lock(s.mutex);
  s.advance_to(lock, saturating_add(s.now(), ms), true);
}

void VirtualClock::set_auto_advance(bool on) {
  auto& s = *impl_;
  std::lock_guard lock(s.mutex);
  s.auto_advance = on;
}

std::size_t VirtualClock::waiters() const {
  std::lock_guard lock(impl_->mutex);
  // Includes waits that were woken but have not left yet.
  return impl_->waiters.size();
}

std::optional<std::uint64_t> VirtualClock::next_wake_ms() const {
  std::lock_guard lock(impl_->mutex);
  for (const auto& [key, waiter] : impl_->waiters) {
    // The map is sorted by deadline, so the first entry not yet woken is the earliest.
    if (!waiter.fired) return key.first;
  }
  return std::nullopt;
}

bool VirtualClock::wait_for_waiters(std::size_t n, std::uint64_t real_timeout_ms) const {
  auto& s = *impl_;
  std::unique_lock lock(s.mutex);
  // Measured in real time, since virtual time may stand still while the caller waits here.
  return s.changed.wait_until(lock, steady_deadline(real_timeout_ms), [&] { return s.waiters.size() >= n; });
}

}  // namespace taloma::rt
