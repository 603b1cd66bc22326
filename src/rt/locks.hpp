#pragma once

#include <string_view>
#include <utility>

#include "core/app_error.hpp"
#include "core/log.hpp"
#include "rt/poisonable.hpp"

namespace taloma::rt {

// The error of a labelled bridge-state member whose lock was poisoned; the poison mark stays.
core::AppError bridge_state_lock_error(std::string_view label);

// For the process and task records, which are never unavailable: a poisoned lock is reported
// once, healed, and its value used as it is.
template <class T>
typename rt::Poisonable<T>::Guard lock_recovering(rt::Poisonable<T>& mutex, std::string_view label) {
  auto locked = mutex.lock();
  if (locked.poisoned) {
    log::warn("taloma_wevra_lib",
              "{} mutex was poisoned by a prior panic; recovering the guarded value instead of treating it as "
              "unavailable",
              label);
    mutex.clear_poison();
  }
  return std::move(locked.guard);
}

}  // namespace taloma::rt
