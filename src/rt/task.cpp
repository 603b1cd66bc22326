/*
 * Runs closures as tasks with cooperative cancellation. spawn() creates a shared state and queues
 * a job; on a worker, run_task() makes the task's stop token current for that thread, runs the
 * closure, then publishes the outcome and wakes waiters. Handles and the queued job share
 * ownership of the state, so either may go first. Aborting only raises the stop request, which the
 * task notices through the thread-local token.
 */
#include "rt/task.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include "core/log.hpp"
#include "rt/clock.hpp"
#include "rt/scheduler.hpp"

namespace taloma::rt {
namespace detail {

struct TaskState {
  std::uint64_t id;
  std::string name;
  std::stop_source stop;
  mutable std::mutex mutex;
  mutable std::condition_variable done_cv;
  // Guarded by `mutex`; leaves Running exactly once, when run_task() publishes the result.
  TaskOutcome outcome = TaskOutcome::Running;
};

}  // namespace detail

namespace {

thread_local std::stop_token t_current_token;

std::atomic<std::uint64_t> g_next_id{1};

// Rethrows the stored exception because its type can only be examined in a catch clause.
std::string panic_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Restores the earlier token even when the body throws. Worker threads are reused, so without this
// a finished task's token would leak into the next job; it also lets with_stop_token() nest.
class TokenScope {
 public:
  explicit TokenScope(std::stop_token token) : previous_(std::exchange(t_current_token, std::move(token))) {}
  ~TokenScope() { t_current_token = std::move(previous_); }
  TokenScope(const TokenScope&) = delete;
  TokenScope& operator=(const TokenScope&) = delete;

 private:
  std::stop_token previous_;
};

void run_task(const std::shared_ptr<detail::TaskState>& state, std::function<void()> fn) {
  TokenScope scope(state->stop.get_token());
  TaskOutcome outcome;
  try {
    // The closure (and whatever it captured) is gone before anyone sees the task finished.
    auto body = std::move(fn);
    body();
    // A stop request wins even if the closure ran to its normal end without noticing it. An
    // exception gives Panicked whether or not a stop was requested.
    outcome = state->stop.stop_requested() ? TaskOutcome::Aborted : TaskOutcome::Completed;
  } catch (...) {
    outcome = TaskOutcome::Panicked;
    log::error(log::kTarget, "[rt] task panicked: {} #{}: {}", state->name, state->id,
               panic_text(std::current_exception()));
  }
  {
    std::lock_guard lock(state->mutex);
    state->outcome = outcome;
  }
  // Notifying after the unlock is fine for lifetime: the job's own reference keeps the state alive
  // here.
  state->done_cv.notify_all();
}

}  // namespace

TaskHandle::TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

void TaskHandle::abort() const {
  if (state_) state_->stop.request_stop();
}

void TaskHandle::wait() const {
  if (!state_) return;
  // Declared before the lock, so on return the state's mutex is released first and only then is
  // the worker slot taken back.
  WaitScope waiting;
  std::unique_lock lock(state_->mutex);
  state_->done_cv.wait(lock, [&] { return state_->outcome != TaskOutcome::Running; });
}

bool TaskHandle::wait_for_ms(std::uint64_t ms) const {
  if (!state_) return true;
  WaitScope waiting;
  std::unique_lock lock(state_->mutex);
  // Measured by the real steady timer, not the current clock, so virtual time does not shorten it.
  return state_->done_cv.wait_for(lock, std::chrono::milliseconds(ms),
                                  [&] { return state_->outcome != TaskOutcome::Running; });
}

bool TaskHandle::is_finished() const { return outcome() != TaskOutcome::Running; }

TaskOutcome TaskHandle::outcome() const {
  // An empty handle stands for no work at all, which has nothing left to run.
  if (!state_) return TaskOutcome::Completed;
  std::lock_guard lock(state_->mutex);
  return state_->outcome;
}

// Issued ids start at 1, leaving 0 for an empty handle.
std::uint64_t TaskHandle::id() const { return state_ ? state_->id : 0; }

TaskHandle spawn(std::function<void()> fn, std::string name) {
  auto state = std::make_shared<detail::TaskState>();
  // Relaxed order suffices, since the counter only has to give distinct numbers.
  state->id = g_next_id.fetch_add(1, std::memory_order_relaxed);
  state->name = std::move(name);
  // The lambda is mutable so that the closure can be moved out and destroyed inside run_task(),
  // before the outcome is published.
  schedule([state, fn = std::move(fn)]() mutable { run_task(state, std::move(fn)); });
  return TaskHandle(state);
}

std::stop_token current_stop_token() { return t_current_token; }

bool stop_requested() { return t_current_token.stop_requested(); }

void with_stop_token(std::stop_token token, const std::function<void()>& fn) {
  TokenScope scope(std::move(token));
  fn();
}

bool sleep_ms(std::uint64_t ms) {
  // Holds the clock for the whole sleep, so a test swapping clocks cannot pull it away.
  auto c = clock_ptr();
  return c->sleep_ms(ms, t_current_token);
}

}  // namespace taloma::rt
