#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace taloma::rt {

enum class TaskOutcome { Running, Completed, Aborted, Panicked };

namespace detail {
struct TaskState;
}

// Handle of a spawned task. Destroying it detaches: the task keeps running.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state);

  // Requests the task to stop; it ends at its next cancellable wait (sleep, lock, watch, HTTP).
  void abort() const;
  // Blocks until the task has ended, handing the caller's worker back meanwhile. Must not be
  // called from the task itself.
  void wait() const;
  // Real-time bounded wait; true when the task has ended.
  bool wait_for_ms(std::uint64_t ms) const;
  bool is_finished() const;
  // Completed: returned normally without a stop request. Aborted: ended after abort().
  // Panicked: an exception escaped it (logged once at error level).
  TaskOutcome outcome() const;
  bool valid() const { return static_cast<bool>(state_); }
  std::uint64_t id() const;

 private:
  std::shared_ptr<detail::TaskState> state_;
};

// Runs `fn` as its own task on the scheduler's workers (rt/scheduler.hpp), detached from the
// caller, with its own stop source. Inside, current_stop_token() is that task's token. Waits that
// can last hand the worker back (WaitScope); code that blocks some other way should open one.
TaskHandle spawn(std::function<void()> fn, std::string name = "task");

// The stop token of the task running on this thread; a never-stopping token outside tasks.
std::stop_token current_stop_token();
bool stop_requested();

// Runs `fn` on this thread with `token` as the current stop token (for code that is not a task,
// such as a blocking job that must observe a caller's token).
void with_stop_token(std::stop_token token, const std::function<void()>& fn);

// Cancellable sleep on the current clock; false when the current task was asked to stop.
bool sleep_ms(std::uint64_t ms);

}  // namespace taloma::rt
