#include "rt/scheduler.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "core/log.hpp"

namespace taloma::rt {
namespace {

// Parked threads beyond this many end after kIdleLifetime without work; these few stay, so the
// first page call after a quiet spell finds a thread ready.
constexpr std::size_t kKeepParked = 2;
constexpr auto kIdleLifetime = std::chrono::seconds(10);
// How long queued work may wait with every slot taken and no task starting before the watcher
// lends a slot. Long enough that a busy burst of page calls never triggers it.
constexpr auto kStallGrace = std::chrono::milliseconds(25);

thread_local bool t_worker = false;
thread_local unsigned t_wait_depth = 0;

// Leaked on purpose: parked threads may still touch it while the process exits.
// Every counter is guarded by `mutex`.
struct Scheduler {
  std::mutex mutex;
  std::condition_variable parked_cv;
  std::condition_variable watcher_cv;
  std::deque<std::function<void()>> queue;
  const std::size_t limit = std::max<std::size_t>(4, std::thread::hardware_concurrency());
  std::size_t running = 0;  // slots held: tasks outside waits, and threads on their way to a job
  std::size_t claims = 0;   // threads woken or started for a queued job that have not taken it yet
  std::size_t parked = 0;   // threads parked for work, ticketed ones included
  std::size_t tickets = 0;  // wake-ups handed to parked threads and not yet picked up
  std::uint64_t taken = 0;  // jobs taken so far: the watcher's mark of progress
  std::size_t threads = 0;
  std::uint64_t lent = 0;
  bool watcher_started = false;
  bool watcher_idle = false;  // waiting for a stall (as opposed to timing one)

  bool stalled() const { return queue.size() > claims && running >= limit; }

  // Gives one queued job a thread, holding a slot for it (over the limit only when the watcher lends).
  void grant() {
    ++running;
    ++claims;
    if (parked > tickets) {
      ++tickets;
      parked_cv.notify_one();
      return;
    }
    try {
      std::thread([this] { worker(); }).detach();
      ++threads;
    } catch (const std::exception& e) {
      --running;
      --claims;
      // The job stays queued for the next free thread.
      log::error(log::kTarget, "[rt] cannot start a worker thread: {}", e.what());
    }
  }

  // Called whenever work was queued or a slot was freed.
  void dispatch() {
    while (queue.size() > claims && running < limit) grant();
    if (stalled()) {
      if (!watcher_started) start_watcher();
      if (watcher_idle) watcher_cv.notify_one();
    }
  }

  void start_watcher() {
    try {
      std::thread([this] { watch(); }).detach();
      watcher_started = true;
    } catch (const std::exception& e) {
      log::error(log::kTarget, "[rt] cannot start the scheduler's watcher: {}", e.what());
    }
  }

  void run(std::function<void()>& job) {
    try {
      job();
    } catch (const std::exception& e) {
      log::error(log::kTarget, "[rt] scheduled job threw: {}", e.what());
    } catch (...) {
      log::error(log::kTarget, "[rt] scheduled job threw: unknown exception");
    }
    job = nullptr;
  }

  void worker() {
    t_worker = true;
    std::unique_lock lock(mutex);
    for (;;) {
      // Arrived for a claimed job, holding a slot.
      --claims;
      bool take = !queue.empty();
      while (take) {
        auto job = std::move(queue.front());
        queue.pop_front();
        ++taken;
        lock.unlock();
        run(job);
        lock.lock();
        // Tasks back from their waits may have pushed the count over the limit: then this slot goes.
        take = queue.size() > claims && running <= limit;
      }
      --running;
      dispatch();
      if (!park(lock)) return;
    }
  }

  // Waits for a ticket; false when this thread should end.
  bool park(std::unique_lock<std::mutex>& lock) {
    ++parked;
    for (;;) {
      if (parked_cv.wait_for(lock, kIdleLifetime, [&] { return tickets > 0; })) {
        --tickets;
        --parked;
        return true;
      }
      if (parked - tickets > kKeepParked) {
        --parked;
        --threads;
        return false;
      }
    }
  }

  void watch() {
    std::unique_lock lock(mutex);
    for (;;) {
      watcher_idle = true;
      watcher_cv.wait(lock, [&] { return stalled(); });
      watcher_idle = false;
      const auto mark = taken;
      const auto until = std::chrono::steady_clock::now() + kStallGrace;
      watcher_cv.wait_until(lock, until, [] { return false; });
      if (stalled() && taken == mark) {
        ++lent;
        grant();
      }
    }
  }
};

Scheduler& scheduler() {
  static Scheduler* s = new Scheduler;
  return *s;
}

}  // namespace

void schedule(std::function<void()> job) {
  auto& s = scheduler();
  std::lock_guard lock(s.mutex);
  s.queue.push_back(std::move(job));
  s.dispatch();
}

std::size_t worker_limit() { return scheduler().limit; }

SchedulerLoad scheduler_load() {
  auto& s = scheduler();
  std::lock_guard lock(s.mutex);
  return {s.threads, s.running, s.queue.size(), s.lent};
}

WaitScope::WaitScope() : counted_(t_worker && t_wait_depth++ == 0) {
  if (!counted_) return;
  auto& s = scheduler();
  std::lock_guard lock(s.mutex);
  --s.running;
  s.dispatch();
}

WaitScope::~WaitScope() {
  if (!t_worker) return;
  --t_wait_depth;
  if (!counted_) return;
  auto& s = scheduler();
  std::lock_guard lock(s.mutex);
  // Back without waiting for a slot: the task goes on at once, over the limit for a moment if need be.
  ++s.running;
}

}  // namespace taloma::rt
