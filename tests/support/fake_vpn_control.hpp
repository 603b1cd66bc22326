#pragma once

// A VpnControl that counts its calls and plays a start and stop: a stop clears the runtime record
// and gives "disconnected"; a start records a privileged TUN runtime and gives "connected", then
// runs `after_start` (the watchdog start of a real TUN start). Either can be told to fail.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/app_error.hpp"
#include "runtime/vpn_control.hpp"
#include "state/bridge_state.hpp"
#include "vpn_process/active_runtime.hpp"
#include "vpn_status/status.hpp"

namespace taloma::test {

class FakeVpnControl : public runtime::VpnControl {
 public:
  core::Status stop_vpn(const std::shared_ptr<state::BridgeState>& state) override {
    ++stops;
    if (auto error = scripted(stop_error)) return std::unexpected(*error);
    vpn_process::clear_active_runtime(*state);
    vpn_status::emit_vpn_status(*state, state::VpnState::Disconnected, std::nullopt);
    return {};
  }
  void mark_vpn_start_requested(state::BridgeState&) override { ++marks; }
  core::Status start_vpn(const std::shared_ptr<state::BridgeState>& state, const http::Client& client) override {
    ++starts;
    vpn_status::emit_vpn_status(*state, state::VpnState::Connecting, std::nullopt);
    if (auto error = scripted(start_error)) {
      vpn_status::emit_vpn_status(*state, state::VpnState::Error, error->code);
      return std::unexpected(*error);
    }
    make_tun_runtime(*state);
    std::function<void(const std::shared_ptr<state::BridgeState>&, const http::Client&)> then;
    {
      std::lock_guard lock(mutex);
      then = after_start;
    }
    if (then) then(state, client);
    return {};
  }

  // A connected privileged TUN runtime, as a start leaves it.
  static void make_tun_runtime(state::BridgeState& state) {
    (void)vpn_process::record_active_runtime(state, vpn_process::RuntimeKind::PrivilegedTun, "profile",
                                             "/nonexistent/sing-box", "/nonexistent/config.json");
    vpn_status::emit_vpn_status(state, state::VpnState::Connected, std::nullopt);
  }

  void fail_stop(std::optional<core::AppError> e) {
    std::lock_guard lock(mutex);
    stop_error = std::move(e);
  }
  void fail_start(std::optional<core::AppError> e) {
    std::lock_guard lock(mutex);
    start_error = std::move(e);
  }
  void on_start(std::function<void(const std::shared_ptr<state::BridgeState>&, const http::Client&)> fn) {
    std::lock_guard lock(mutex);
    after_start = std::move(fn);
  }

  std::atomic<int> stops{0};
  std::atomic<int> starts{0};
  std::atomic<int> marks{0};

 private:
  std::optional<core::AppError> scripted(const std::optional<core::AppError>& slot) {
    std::lock_guard lock(mutex);
    return slot;
  }
  std::mutex mutex;
  std::optional<core::AppError> stop_error;
  std::optional<core::AppError> start_error;
  std::function<void(const std::shared_ptr<state::BridgeState>&, const http::Client&)> after_start;
};

}  // namespace taloma::test
