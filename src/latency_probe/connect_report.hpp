#pragma once

// The connect latency report: a while after a successful VPN start, the selected product's
// nodes are measured through the running engine and uploaded once per run (source "connect").
// A start, a stop or the exit cancels a pending report: its task is aborted and
// connectionGeneration moves on, which voids a report that is already past its waits.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "latency_probe/measure.hpp"
#include "shell/app.hpp"
#include "state/bridge_state.hpp"

namespace taloma::latency_probe {

inline constexpr std::uint64_t CONNECT_REPORT_DELAY_MS = 2000;

// Measures `ids` through the running engine's control interface with the configuration's
// latency test URL, every id measurable: NodeLatencyResult objects {"latencyMs", "nodeId"} in
// id order. A node without an answer has latencyMs null; the measurement never fails.
using MeasureRunningEngine =
    std::function<std::vector<nlohmann::json>(const std::vector<std::string>& ids, const std::string& latency_test_url)>;

struct ConnectReportSettings {
  std::uint64_t delay_ms = CONNECT_REPORT_DELAY_MS;  // on the current clock, from the spawn
  // Empty: nothing is measured, so the report ends before an upload.
  MeasureRunningEngine measure = measure_running_engine;
};

// The settings a report reads when it starts; production values until set. nullptr restores them.
std::shared_ptr<const ConnectReportSettings> connect_report_settings();
void set_connect_report_settings(std::shared_ptr<const ConnectReportSettings> settings);

class ScopedConnectReportSettings {
 public:
  explicit ScopedConnectReportSettings(ConnectReportSettings settings);
  ~ScopedConnectReportSettings();
  ScopedConnectReportSettings(const ScopedConnectReportSettings&) = delete;
  ScopedConnectReportSettings& operator=(const ScopedConnectReportSettings&) = delete;

 private:
  std::shared_ptr<const ConnectReportSettings> previous_;
};

// For the VPN operation after a start or toggle that succeeded: when runtimeActive is set and no
// report was sent in this run, spawns a report under the current connectionGeneration, keeps
// its handle in connect_latency_report_task and aborts the one it replaces. Any thread.
void spawn_connect_latency_report(const std::shared_ptr<state::BridgeState>& state);

// For the VPN start, the VPN stop and the exit: voids the current generation and aborts the
// pending report. Any thread; the task record's lock is held only for the swap.
void cancel_connect_latency_report(state::BridgeState& state);

// The report task for `generation`: waits the delay, then goes on only while the generation is
// unchanged, runtimeActive is set and the exit has not begun; measures the selected product's
// region-filtered buildable node ids (none: ends without a word), checks again ("[latency]
// Discarded connect latency report: connection changed mid-test"), claims connectLatencyReported
// and uploads with source "connect". An upload that sent nothing releases the claim for a later
// start. Failures are logged as "[latency] Connect latency report failed: {code}".
void run_connect_latency_report(const std::shared_ptr<state::BridgeState>& state, std::uint64_t generation);

}  // namespace taloma::latency_probe
