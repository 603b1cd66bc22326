#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace taloma::rt {

// The task scheduler: a bounded set of worker slots served by parked threads. A task holds a
// slot while it computes; a task that waits (sleep, timed wait, lock, watch, another task, a
// blocking job, the network, the main thread) opens a WaitScope and hands its slot back, so the
// slots always go to tasks that can run and a slow wait never delays an unrelated page call.
//
// Threads: at most worker_limit() run tasks outside waits; a thread parked in a wait is reused
// once its task ends; idle threads beyond a few end after a while. Should every slot be taken
// by tasks that block without a WaitScope, a watcher lends one more slot after a short delay,
// so a forgotten scope costs latency, never a deadlock.

// Queues `job` for a worker. An exception escaping `job` is the caller's to catch: the
// scheduler logs and drops it.
void schedule(std::function<void()> job);

// Number of worker slots (the machine's cores, at least 4).
std::size_t worker_limit();

// A snapshot for tests and benchmarks.
struct SchedulerLoad {
  std::size_t threads;  // the scheduler's threads alive, parked and waiting ones included
  std::size_t running;  // slots held
  std::size_t queued;   // jobs not yet taken
  std::uint64_t lent;   // slots the watcher has lent since start
};
SchedulerLoad scheduler_load();

// While alive, the current worker's slot is free for other tasks. Nests; a no-op off the
// scheduler's threads (main thread, blocking pool, plain threads).
class WaitScope {
 public:
  WaitScope();
  ~WaitScope();
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;

 private:
  bool counted_;
};

}  // namespace taloma::rt
