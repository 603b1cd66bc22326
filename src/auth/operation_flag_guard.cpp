/*
 * Raises a shared busy flag and clears it once, at release or destruction; a null flag pointer
 * marks a guard that was moved from or already released.
 */
#include "auth/operation_flag_guard.hpp"

#include <utility>

#include "core/log.hpp"

namespace taloma::auth {

OperationFlagGuard::OperationFlagGuard(std::atomic<bool>& flag, state::AppLinks& links)
    : flag_(&flag), links_(&links) {
  flag_->exchange(true);
}

OperationFlagGuard::OperationFlagGuard(OperationFlagGuard&& other) noexcept
    : flag_(std::exchange(other.flag_, nullptr)), links_(other.links_) {}

OperationFlagGuard::~OperationFlagGuard() { release(); }

void OperationFlagGuard::release() {
  if (flag_ == nullptr) return;
  // The pointer is nulled first, so the destructor after an early release cannot clear a flag that
  // another operation has raised since.
  std::exchange(flag_, nullptr)->exchange(false);
  if (auto refreshed = links_->schedule_tray_refresh(); !refreshed) {
    log::warn(log::module_target("auth"), "[tray] Failed to refresh after operation flag release: {}",
              core::debug_string(refreshed.error()));
  }
}

}  // namespace taloma::auth
