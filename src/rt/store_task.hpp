#pragma once

#include <functional>

#include "core/app_error.hpp"

namespace taloma::rt {

// Runs a store job on the blocking pool and waits for it. The job's own result (errors included)
// passes unchanged; a job that throws gives STORE_BLOCKING_TASK_FAILED with null details.
// A started job always runs to its end.
template <class T>
core::Result<T> run_store_task(std::function<core::Result<T>()> job);

core::AppError store_blocking_task_failed();

}  // namespace taloma::rt

#include "rt/store_task_impl.hpp"
