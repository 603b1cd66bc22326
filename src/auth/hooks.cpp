/*
 * Wraps two removals of session files as store tasks; the sign-out one carries the stop's outcome
 * by value into its job.
 */
#include "auth/hooks.hpp"

#include "rt/store_task.hpp"
#include "singbox/config_cleanup.hpp"

namespace taloma::auth {

core::Status remove_session_config_task() {
  return rt::run_store_task<void>([] { return singbox::remove_session_config_job(); });
}

core::Status remove_session_config_on_logout_task(bool stop_succeeded) {
  return rt::run_store_task<void>([stop_succeeded] { return singbox::remove_session_config(stop_succeeded); });
}

}  // namespace taloma::auth
