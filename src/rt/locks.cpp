/*
 * Packs the caller's label into the error's details under `state`; code and message are the same
 * for every label.
 */
#include "rt/locks.hpp"

#include <string>

namespace taloma::rt {

core::AppError bridge_state_lock_error(std::string_view label) {
  return core::make_app_error("WEVRA_BRIDGE_STATE_LOCK_FAILED", "Failed to access Wevra bridge state",
                              nlohmann::json{{"state", std::string(label)}});
}

}  // namespace taloma::rt
