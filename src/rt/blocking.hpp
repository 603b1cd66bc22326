#pragma once

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include "rt/scheduler.hpp"

namespace taloma::rt {

// The blocking pool: store work, renders and helper commands. A job that has started always runs
// to its end, even when nobody waits for it any more. The pool starts a thread when none is free.
void submit_blocking(std::function<void()> job);

// Runs `job` on the blocking pool; the future holds its value or the exception it threw.
template <class F>
auto spawn_blocking(F&& job) -> std::future<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(job));
  auto fut = task->get_future();
  submit_blocking([task] { (*task)(); });
  return fut;
}

// Waits for a blocking job's result (or rethrows its exception) with the caller's worker handed
// back meanwhile. Tasks wait for blocking jobs through this, never with a bare get().
template <class T>
T await_blocking(std::future<T> done) {
  WaitScope waiting;
  return done.get();
}

}  // namespace taloma::rt
