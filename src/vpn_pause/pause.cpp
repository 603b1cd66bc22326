/*
 * Stops a connected VPN for a chosen time and starts it again from a timer task. A pause request
 * checks the length and then, under the VPN operation lock, either moves the end of a running
 * pause or stops the VPN, records the window and spawns the timer. The timer sleeps, takes the
 * same lock and starts the VPN if its generation still matches the record. pauseState carries the
 * end time and the generation between the two; where both locks are held, the operation lock is
 * taken first.
 */
#include "vpn_pause/pause.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "auth/operation_flag_guard.hpp"
#include "core/log.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"
#include "runtime/vpn_control.hpp"
#include "vpn_status/status.hpp"

namespace taloma::vpn_pause {

namespace {

// The test comes before the sum because max - b cannot wrap while a + b can. An end time too large
// to hold stays at the maximum instead of wrapping round to a moment in the past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The b != 0 test also keeps the division from dividing by zero; a zero factor then gives a plain
// 0.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                                     : a * b;
}

bool is_supported(std::uint64_t minutes) {
  return std::any_of(std::begin(PAUSE_DURATIONS), std::end(PAUSE_DURATIONS),
                     [&](const PauseDuration& d) { return d.minutes == minutes; });
}

// Steps 2 to 7 of a pause: the error to log, if any.
core::Status pause_under_lock(const std::shared_ptr<state::BridgeState>& shared, std::uint64_t minutes,
                              const PauseTiming& timing) {
  auto& state = *shared;
  // A busy lock is reported as an error instead of waited for, so a pause never queues up behind a
  // running start or stop.
  auto permit = state.vpnOperationLock.try_lock();
  if (!permit) return core::app_error("VPN_OPERATION_IN_PROGRESS", "A VPN runtime operation is already in progress");
  auth::OperationFlagGuard busy(state.vpnOperationInProgress, state.links());
  if (state.quitting.load()) return {};
  const std::uint64_t length_ms = saturating_mul(minutes, kMinuteMs);

  // Extending adds to the old end, not to the present time: a pause with 4 minutes left that gets
  // 5 more ends in 9. The generation stays the same, so the timer already sleeping remains valid
  // and no second one is spawned.
  if (state::read_pause_until(state)) {
    {
      // The running timer reads the new end when it wakes.
      auto record = state.pauseState.lock();
      // The condition above read the end in a separate step, and the pause may have been reset
      // since, so the value is checked again under this lock.
      if (record.guard->pauseUntilMs)
        record.guard->pauseUntilMs = saturating_add(*record.guard->pauseUntilMs, length_ms);
    }
    emit_pause_status(state);
    return {};
  }
  if (state::read_runtime_status(state).state != state::VpnState::Connected) return {};

  (void)state.links().schedule_tray_refresh();
  const auto control = runtime::vpn_control(state);
  // The stop comes before the record is written, so a failed stop returns without leaving a pause
  // or a timer behind.
  if (auto stopped = control->stop_vpn(shared); !stopped) return stopped;
  // A TUN watchdog of the stopped runtime ends at its next tick.
  state.watchdogGeneration.fetch_add(1);
  {
    // The lock is held until the timer's handle is stored. The new task begins by taking this same
    // lock, so it cannot see a half-written record or look for its handle too early.
    auto record = state.pauseState.lock();
    const std::uint64_t now = rt::clock().now_unix_ms();
    record.guard->pauseStartedAtMs = now;
    record.guard->pauseUntilMs = saturating_add(now, length_ms);
    const std::uint64_t generation = ++record.guard->generation;
    // An earlier timer is released, not aborted: its generation is out of date, so it ends by itself.
    record.guard->resume_timer =
        rt::spawn([shared, generation, timing] { resume_paused_vpn(shared, generation, timing); }, "resume_paused_vpn");
  }
  emit_pause_status(state);
  return {};
}

enum class Wake { End, Retry, Resume };

}  // namespace

void pause_vpn(const std::shared_ptr<state::BridgeState>& state, std::uint64_t minutes, const PauseTiming& timing) {
  core::Status outcome;
  if (!is_supported(minutes)) {
    outcome = core::app_error("VALIDATION_ERROR", "Unsupported pause duration");
  } else if (state) {
    outcome = pause_under_lock(state, minutes, timing);
  }
  if (!outcome) {
    log::warn(log::module_target("tray"), "[tray] Failed to pause VPN: {}", core::debug_string(outcome.error()));
  }
  if (state) (void)state->links().schedule_tray_refresh();
}

void resume_paused_vpn(const std::shared_ptr<state::BridgeState>& held, std::uint64_t generation,
                       const PauseTiming& timing) {
  // The timer task holds the state for the whole wait: it must outlive the application's teardown
  // while this timer still sleeps on it.
  if (!held) return;
  auto& state = *held;
  for (;;) {
    // If the end has already passed, the timer still sleeps this 1 ms and goes through the same
    // checks after it.
    std::uint64_t wait_ms = 1;
    {
      auto record = state.pauseState.lock();
      if (record.guard->generation != generation || !record.guard->pauseUntilMs) return;
      const std::uint64_t now = rt::clock().now_unix_ms();
      if (*record.guard->pauseUntilMs > now) wait_ms = *record.guard->pauseUntilMs - now;
    }
    if (!rt::sleep_ms(wait_ms)) return;

    // The permit belongs to one pass of the loop. Each continue below gives it up, so the
    // operation lock is not held during the next sleep.
    auto permit = state.vpnOperationLock.try_lock();
    if (!permit) {
      if (!rt::sleep_ms(timing.resume_retry_ms)) return;
      continue;
    }
    Wake wake = Wake::Resume;
    std::optional<rt::TaskHandle> own_handle;
    {
      auto record = state.pauseState.lock();
      // The record may have changed during the sleep, so everything is checked again now that no
      // other VPN operation can hold the lock. A changed generation means that this pause was
      // reset or replaced.
      if (record.guard->generation != generation || state.quitting.load()) {
        wake = Wake::End;
      } else if (!record.guard->pauseUntilMs || *record.guard->pauseUntilMs > rt::clock().now_unix_ms()) {
        // The pause was extended during the sleep; the next pass works out the remaining time from
        // the new end.
        wake = Wake::Retry;
      } else {
        // This task's own handle: released, so the reset below does not abort the resume.
        own_handle = std::exchange(record.guard->resume_timer, std::nullopt);
        reset_pause_state(*record.guard);
      }
    }
    if (wake == Wake::End) return;
    if (wake == Wake::Retry) continue;

    auth::OperationFlagGuard busy(state.vpnOperationInProgress, state.links());
    (void)state.links().schedule_tray_refresh();
    const auto control = runtime::vpn_control(state);
    control->mark_vpn_start_requested(state);
    // The pause has already been reset here, so a failed start is shown as an error status and is
    // not tried again by this timer.
    if (auto started = control->start_vpn(held, state.shared_client); !started) {
      vpn_status::emit_vpn_status(state, state::VpnState::Error, started.error().code);
      log::warn(log::module_target("vpn_pause"), "[vpn] Failed to resume paused VPN: {}",
                core::debug_string(started.error()));
    }
    // Both are given up by hand, in the reverse order of taking them, so that the last tray
    // refresh comes after the operation has ended.
    busy.release();
    permit.reset();
    (void)state.links().schedule_tray_refresh();
    return;
  }
}

void emit_pause_status(state::BridgeState& state) {
  (void)state.links().emit("vpn:onStatus", vpn_status::vpn_status_payload(state));
}

// Raising the generation makes a timer that is already past its sleep end at its next check, even
// if the abort comes too late to stop it. The handle is taken out of the record before the abort,
// so no used handle stays behind.
void reset_pause_state(state::VpnPauseRecord& record) {
  record.pauseStartedAtMs.reset();
  record.pauseUntilMs.reset();
  record.generation += 1;
  if (auto timer = std::exchange(record.resume_timer, std::nullopt)) timer->abort();
}

}  // namespace taloma::vpn_pause
