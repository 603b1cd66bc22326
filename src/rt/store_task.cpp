/*
 * One non-template definition, so every instantiation of run_store_task returns the same error.
 */
#include "rt/store_task.hpp"

namespace taloma::rt {

core::AppError store_blocking_task_failed() {
  return core::make_app_error("STORE_BLOCKING_TASK_FAILED", "A background store task panicked",
                              nlohmann::json(nullptr));
}

}  // namespace taloma::rt
