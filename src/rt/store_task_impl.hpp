#pragma once

#include <exception>
#include <utility>

#include "rt/blocking.hpp"
#include "rt/store_task.hpp"

namespace taloma::rt {

template <class T>
core::Result<T> run_store_task(std::function<core::Result<T>()> job) {
  try {
    // The job owns its inputs; the future's shared state keeps its result alive even if this
    // caller stops waiting, so a started job always finishes.
    return await_blocking(spawn_blocking(std::move(job)));
  } catch (...) {
    // A panic's payload is dropped on purpose: callers see one fixed error.
    return std::unexpected(store_blocking_task_failed());
  }
}

}  // namespace taloma::rt
