#include "auth/operation_flag_guard.hpp"

#include <utility>

#include "auth/hooks.hpp"
#include "core/log.hpp"

namespace taloma::auth {

OperationFlagGuard::OperationFlagGuard(std::atomic<bool>& flag, shell::AppHandle app)
    : flag_(&flag), app_(std::move(app)) {
  flag_->exchange(true);
}

OperationFlagGuard::OperationFlagGuard(OperationFlagGuard&& other) noexcept
    : flag_(std::exchange(other.flag_, nullptr)), app_(std::move(other.app_)) {}

OperationFlagGuard::~OperationFlagGuard() { release(); }

void OperationFlagGuard::release() {
  if (flag_ == nullptr) return;
  std::exchange(flag_, nullptr)->exchange(false);
  if (auto refreshed = schedule_tray_refresh(app_); !refreshed) {
    log::warn(log::module_target("auth"), "[tray] Failed to refresh after operation flag release: {}",
              core::debug_string(refreshed.error()));
  }
}

}  // namespace taloma::auth
