#pragma once

// Holds a busy flag of the shared state for the length of an operation. Releasing it, on every
// way out, clears the flag and asks the tray to show the change.

#include <atomic>

#include "state/app_links.hpp"

namespace taloma::auth {

class OperationFlagGuard {
 public:
  // Raises the flag by exchange (its earlier value is not looked at: the caller's lock is what
  // excludes other operations).
  OperationFlagGuard(std::atomic<bool>& flag, state::AppLinks& links);
  OperationFlagGuard(OperationFlagGuard&& other) noexcept;
  OperationFlagGuard& operator=(OperationFlagGuard&&) = delete;
  OperationFlagGuard(const OperationFlagGuard&) = delete;
  ~OperationFlagGuard();

  // Early release; later calls do nothing.
  void release();

 private:
  std::atomic<bool>* flag_;
  state::AppLinks* links_;
};

}  // namespace taloma::auth
