/*
 * Builds the shared state and sets how its guarded members are reached. Four records are locked
 * through rt::lock_recovering, while the two read functions copy a value out and hold no lock once
 * they return. child_is_running takes no lock itself, so the caller guards the record it passes.
 */
#include "state/bridge_state.hpp"

#include <sys/wait.h>

#include <cerrno>

#include "core/clock.hpp"
#include "rt/locks.hpp"

namespace taloma::state {

std::string_view vpn_state_name(VpnState state) {
  switch (state) {
    case VpnState::Disconnected: return "disconnected";
    case VpnState::Connecting: return "connecting";
    case VpnState::Connected: return "connected";
    case VpnState::Error: return "error";
  }
  // Reached only by a value outside the enum, as each enumerator returns above.
  return "disconnected";
}

core::Result<std::shared_ptr<BridgeState>> BridgeState::create(std::shared_ptr<AppLinks> links,
                                                             Provisions provisions) {
  auto client = http::build_shared_client();
  if (!client) return std::unexpected(client.error());
  return std::make_shared<BridgeState>(std::move(*client), std::move(links), std::move(provisions));
}

BridgeState::BridgeState(http::Client client, std::shared_ptr<AppLinks> links, Provisions provisions)
    : trafficRecord(TrafficRecord{0, 0, core::now_unix_ms()}),
      shared_client(std::move(client)),
      links_(links ? std::move(links) : unlinked_app_links()),
      provisions_(std::move(provisions)) {}

rt::Poisonable<std::optional<TrackedProcess>>::Guard lock_vpn_process(BridgeState& state) {
  return rt::lock_recovering(state.vpn_process, kVpnProcessLabel);
}

rt::Poisonable<std::shared_ptr<ActiveRuntime>>::Guard lock_active_runtime(BridgeState& state) {
  return rt::lock_recovering(state.active_runtime, kActiveRuntimeLabel);
}

rt::Poisonable<std::optional<LatencyProbeRecord>>::Guard lock_latency_probe(BridgeState& state) {
  return rt::lock_recovering(state.latency_probe, kLatencyProbeLabel);
}

rt::Poisonable<std::optional<rt::TaskHandle>>::Guard lock_connect_latency_report_task(BridgeState& state) {
  return rt::lock_recovering(state.connect_latency_report_task, kConnectLatencyReportTaskLabel);
}

RuntimeStatusRecord read_runtime_status(BridgeState& state) {
  auto locked = state.runtimeStatus.lock();
  if (locked.poisoned) return RuntimeStatusRecord{};
  return *locked.guard;
}

std::optional<std::uint64_t> read_pause_until(BridgeState& state) {
  auto locked = state.pauseState.lock();
  return locked.guard->pauseUntilMs;
}

bool child_is_running(ChildProcess& child) {
  // A child whose status was collected is reaped and its pid may be reused, so it must not be
  // queried again.
  if (child.exit_status) return false;
  // waitpid reads -1, the default pid, as "whichever child" and would reap an unrelated one.
  if (child.pid <= 0) return false;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(child.pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return true;
  // This is the raw wait status, not the exit code: exit(3) is kept as 768 and needs WEXITSTATUS.
  // A failed query leaves the field empty.
  if (r == child.pid) child.exit_status = status;
  return false;
}

}  // namespace taloma::state
