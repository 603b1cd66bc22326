/*
 * Holds one process-wide set of hooks behind a mutex: installing replaces the set, reading hands
 * out a copy, and a reader finds a working capture in that copy even when none was installed.
 */
#include "runtime/diagnostics_hooks.hpp"

#include <mutex>
#include <utility>

#include "state/bridge_state.hpp"

namespace taloma::runtime {
namespace {

std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}

DiagnosticsHooks& installed() {
  static DiagnosticsHooks hooks;
  return hooks;
}

}  // namespace

void set_diagnostics_hooks(DiagnosticsHooks hooks) {
  std::lock_guard lock(hooks_mutex());
  installed() = std::move(hooks);
}

DiagnosticsHooks diagnostics_hooks() {
  DiagnosticsHooks hooks;
  {
    std::lock_guard lock(hooks_mutex());
    hooks = installed();
  }
  // The default goes into the copy only, so the installed set stays empty and a later install
  // takes effect at the next read.
  if (!hooks.capture_public_ip) {
    hooks.capture_public_ip = [](const shell::AppHandle& app, const http::Client&, const std::string&) {
      settle_public_ip_without_capture(app);
    };
  }
  return hooks;
}

void settle_public_ip_without_capture(const shell::AppHandle& app) {
  auto state = app.try_state<state::BridgeState>();
  if (!state) return;
  auto locked = state->publicIp.lock();
  // A poisoned lock counts as an unknown address: nothing to publish.
  if (locked.poisoned) return;
  locked.guard->settled.set(true);
}

}  // namespace taloma::runtime
