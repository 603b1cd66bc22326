#pragma once

// The one object the back end shares between threads while the application runs. Every member
// has its own guard; nothing locks the whole object. Created once by `run`, handed to the shell
// as managed state, never replaced.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/app_error.hpp"
#include "core/unique_fd.hpp"
#include "http/client.hpp"
#include "rt/async_lock.hpp"
#include "rt/poisonable.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "state/app_links.hpp"
#include "state/provisions.hpp"
#include "state/remote_app_config.hpp"
#include "store/kv_store.hpp"

namespace taloma::vpn_process {
struct ActiveRuntime;  // the running engine runtime (vpn_process/active_runtime.hpp)
}  // namespace taloma::vpn_process

namespace taloma::state {

// Records owned by subsystems that fill them in later; held here only by pointer.
struct TrayMenu;          // the menu set on the tray, kept alive while it is shown
struct TraySnapshot;      // what the tray last showed
struct TrayPackageNodes;  // the tray's node lists per package
using vpn_process::ActiveRuntime;
struct DiscordWorker;     // the presence worker thread
struct DiscordSender;     // the sending end of the channel to that worker

enum class VpnState { Disconnected, Connecting, Connected, Error };
// "disconnected", "connecting", "connected", "error"
std::string_view vpn_state_name(VpnState state);

struct RuntimeStatusRecord {
  VpnState state = VpnState::Disconnected;
  std::optional<std::string> detail;
  std::optional<std::uint64_t> connectedAtMs;
  bool operator==(const RuntimeStatusRecord&) const = default;
};

struct VpnPauseRecord {
  std::optional<std::uint64_t> pauseStartedAtMs;
  std::optional<std::uint64_t> pauseUntilMs;
  std::uint64_t generation = 0;
  std::optional<rt::TaskHandle> resume_timer;
};

// The engine download's progress without its time stamp.
struct SingboxDownloadProgress {
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  bool downloading = false;
};

struct TrayIconImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct TrafficRecord {
  std::uint64_t uploadTotalBytes = 0;
  std::uint64_t downloadTotalBytes = 0;
  std::uint64_t sampledAtMs = 0;
};

struct PublicIpState {
  rt::Watch<bool> settled{false};
  std::optional<std::string> ip;
  bool captureStarted = false;
  bool vpnStartRequested = false;
};

// A child process started by this process. Its exit status is kept once seen, so that asking
// twice never loses it.
struct ChildProcess {
  pid_t pid = -1;
  std::optional<int> exit_status;
};

// The engine child of the local system-proxy runtime with the read ends of its output pipes,
// which its reader threads take away. Move-only; dropping it neither kills nor waits.
struct TrackedProcess : ChildProcess {
  core::UniqueFd stdout_pipe;
  core::UniqueFd stderr_pipe;
};

struct LatencyProbeRecord {
  std::optional<std::int64_t> key;  // the selection's productSid the probe was configured for
  TrackedProcess child;
  std::uint64_t generation = 0;
};

// Labels that name members in WEVRA_BRIDGE_STATE_LOCK_FAILED and in the poison warning.
inline constexpr std::string_view kStartupAutoRefreshConsumedLabel = "startupAutoRefreshConsumed";
inline constexpr std::string_view kSingboxDownloadLabel = "singboxDownload";
inline constexpr std::string_view kTrayPackageNodesLabel = "trayPackageNodes";
inline constexpr std::string_view kTrayNodeLatencyLabel = "trayNodeLatency";
inline constexpr std::string_view kTrayRefreshLabel = "trayRefresh";
inline constexpr std::string_view kVpnProcessLabel = "[vpn] vpn_process";
inline constexpr std::string_view kActiveRuntimeLabel = "[vpn] active_runtime";
inline constexpr std::string_view kLatencyProbeLabel = "[latency-probe] latency_probe";
inline constexpr std::string_view kConnectLatencyReportTaskLabel = "[latency] connect_latency_report_task";
inline constexpr std::string_view kRuntimeAppConfigLabel = "runtimeAppConfig";
inline constexpr std::string_view kStoreCacheLabel = store::kStoreCacheLabel;

// The one pending fit of the main window after moves: each move pushes the deadline back.
struct MainWindowFitTimer {
  std::atomic<std::uint64_t> deadline_ms{0};  // monotonic
  std::atomic<bool> pending{false};           // a timer task is asleep or about to fit
};

class BridgeState {
 public:
  // Builds `shared_client` (plain HTTP allowed, lenient redirects); its failure is the only one.
  // `links` reach the layers above; none: unlinked_app_links(). `provisions` are what the
  // application hands to the domain modules.
  static core::Result<std::shared_ptr<BridgeState>> create(std::shared_ptr<AppLinks> links = nullptr,
                                                           Provisions provisions = {});
  // With a client built elsewhere.
  explicit BridgeState(http::Client client, std::shared_ptr<AppLinks> links = nullptr, Provisions provisions = {});

  BridgeState(const BridgeState&) = delete;
  BridgeState& operator=(const BridgeState&) = delete;

  // Set once at construction, never replaced.
  AppLinks& links() const { return *links_; }
  // The application's value of this type, fixed at construction; null when it provided none.
  template <class T>
  std::shared_ptr<T> provided() const {
    return provisions_.find<T>();
  }

  // Members in declaration order.
  rt::Poisonable<bool> startupAutoRefreshConsumed{false};
  rt::Poisonable<SingboxDownloadProgress> singboxDownload;
  rt::Poisonable<std::map<std::string, TrayIconImage>> trayIconCache;
  rt::Poisonable<std::shared_ptr<TrayMenu>> trayMenu;
  rt::Poisonable<std::shared_ptr<const TrayPackageNodes>> trayPackageNodes;  // none: empty list
  rt::Poisonable<std::map<std::string, std::uint64_t>> trayNodeLatency;
  rt::Poisonable<std::monostate> trayRefresh;
  rt::Poisonable<std::shared_ptr<const TraySnapshot>> lastTraySnapshot;
  rt::Poisonable<RuntimeStatusRecord> runtimeStatus;
  rt::Poisonable<VpnPauseRecord> pauseState;
  rt::AsyncLock vpnOperationLock;
  rt::AsyncLock selectionLock;
  // Held by "settings:set" from its load to its save, so concurrent patches all land.
  rt::AsyncLock settingsLock;
  std::atomic<std::uint64_t> watchdogGeneration{0};
  rt::Poisonable<std::optional<TrackedProcess>> vpn_process;
  rt::Poisonable<std::shared_ptr<ActiveRuntime>> active_runtime;
  rt::Poisonable<std::optional<LatencyProbeRecord>> latency_probe;
  std::atomic<std::uint64_t> latencyProbeGeneration{0};
  // Held while a probe is started, reused or stopped, so that only one engine ever binds its port.
  rt::AsyncLock latencyProbeLifecycle;
  std::atomic<std::uint64_t> connectionGeneration{0};
  rt::Poisonable<std::optional<rt::TaskHandle>> connect_latency_report_task;
  rt::Poisonable<TrafficRecord> trafficRecord;
  std::atomic<std::uint64_t> window_move_generation{0};
  MainWindowFitTimer main_window_fit;
  std::atomic<std::uint64_t> trafficTitleGeneration{0};
  rt::Poisonable<std::optional<rt::TaskHandle>> trafficTitleTask;
  rt::Poisonable<std::shared_ptr<DiscordWorker>> discordWorker;
  rt::Poisonable<std::shared_ptr<DiscordSender>> discordSender;
  rt::Poisonable<PublicIpState> publicIp;
  rt::PoisonableShared<std::shared_ptr<const RemoteAppConfig>> runtimeAppConfig;
  const http::Client shared_client;  // copies share one connection pool
  store::StoreCache storeCache;
  std::atomic<std::uint32_t> watchdogRecoveries{0};

  // Flags, all false at creation; changed by exchange, read by load.
  std::atomic<bool> vpnOperationInProgress{false};
  std::atomic<bool> trayToggleBusy{false};
  std::atomic<bool> runtimeActive{false};
  std::atomic<bool> vpnStopping{false};
  std::atomic<bool> connectLatencyReported{false};
  std::atomic<bool> quitting{false};
  std::atomic<bool> exit_allowed{false};
  std::atomic<bool> suppress_next_exit{false};
  std::atomic<bool> main_window_creating{false};
  std::atomic<bool> trafficTitleRunning{false};

 private:
  const std::shared_ptr<AppLinks> links_;
  const Provisions provisions_;
};

// The process and task records are never unavailable: a poisoned lock is logged once and used.
rt::Poisonable<std::optional<TrackedProcess>>::Guard lock_vpn_process(BridgeState& state);
rt::Poisonable<std::shared_ptr<ActiveRuntime>>::Guard lock_active_runtime(BridgeState& state);
rt::Poisonable<std::optional<LatencyProbeRecord>>::Guard lock_latency_probe(BridgeState& state);
rt::Poisonable<std::optional<rt::TaskHandle>>::Guard lock_connect_latency_report_task(BridgeState& state);

// A copy of `runtimeStatus`; "disconnected" with nothing else when its lock is poisoned.
RuntimeStatusRecord read_runtime_status(BridgeState& state);
// pauseUntilMs of `pauseState`, read even from a poisoned lock.
std::optional<std::uint64_t> read_pause_until(BridgeState& state);
// Asks the system without waiting; an exit status or a failed query gives false.
bool child_is_running(ChildProcess& child);

}  // namespace taloma::state
