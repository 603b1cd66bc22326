#pragma once

// The engine as a child process of the application (the local system-proxy runtime, and the
// latency probe's engine): the executable check, the spawn with piped output, the reader threads
// that copy its output into the log, and the exit watcher that notices an engine ending by itself.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.hpp"
#include "core/unique_fd.hpp"
#include "state/bridge_state.hpp"
#include "vpn_process/active_runtime.hpp"

namespace taloma::vpn_process {

inline constexpr std::uint64_t kExitPollMs = 500;

// SINGBOX_BINARY_NOT_EXECUTABLE {"binaryPath"} unless `path` is a regular file with an execute bit.
core::Status check_binary_executable(const std::filesystem::path& path);

// `binary run -c config`: standard input from /dev/null, output and error to pipes held by the
// handle, no other descriptor inherited. VPN_START_FAILED "Failed to start {label} process"
// {"binaryPath", "configPath", "reason"}; nothing is left running then.
core::Result<state::TrackedProcess> spawn_singbox_process(const std::filesystem::path& binary,
                                                          const std::filesystem::path& config,
                                                          std::string_view label);

// Takes the pipes out of `child` and starts one detached reader thread per pipe present.
void spawn_output_readers(state::TrackedProcess& child, std::string_view stdout_label, std::string_view stderr_label);

// A reader thread's body: reads to end of file, logs each trimmed, non-empty line as
// "[sing-box][{label}] {line}" under "taloma_wevra_lib::vpn_process" (Warn for the label
// "stderr", Info otherwise). Lines are split at "\n" with a "\r" before it dropped, and decoded
// lossily: bytes that are not UTF-8 show as U+FFFD and never end the reading, so the engine is
// never left writing into a closed pipe. A line longer than kMaxLineBytes is logged in pieces.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;
void forward_process_output(std::string label, core::UniqueFd pipe);

// SIGKILL unless the exit status was already collected; a failed signal is ignored.
void kill_process(state::ChildProcess& child);
// One non-blocking wait after a start: a running child is success. VPN_START_FAILED
// "{label} exited immediately after start" {"status": exit code, null after a signal}, or
// "Failed to inspect {label} process after start" {"reason"} when the wait itself fails.
core::Status check_process_after_start(state::ChildProcess& child, std::string_view label);

// Signals and non-blocking waits on a tracked child. Tests play children that will not die.
struct ProcessControl {
  // Non-blocking wait: true once the child has exited; a failed wait counts as not exited.
  std::function<bool(state::ChildProcess&)> has_exited;
  // SIGTERM; 0 or the errno of the failure.
  std::function<int(pid_t)> request_stop;
  // SIGKILL unless already reaped.
  std::function<void(state::ChildProcess&)> force_kill;
};
// The real system's: waitpid (the child is reaped when it ends), kill and kill_process.
ProcessControl system_process_control();

// Polls (on the current clock, cancellable) until the child has exited or `timeout_ms` passed;
// checks once at once and once more when the time is up or the task is asked to stop.
bool wait_process_exit(state::ChildProcess& child, std::uint64_t timeout_ms, std::uint64_t poll_ms = 100,
                       const ProcessControl& control = system_process_control());

struct StopTimings {
  std::uint64_t grace_ms = 12'000;    // after SIGTERM
  std::uint64_t kill_wait_ms = 2'000;  // after SIGKILL
  std::uint64_t poll_ms = 100;
};

enum class Termination {
  Ended,        // had exited already, or ended within the grace time
  Killed,       // ended after the SIGKILL that followed the grace time
  Unconfirmed,  // still not known to have exited after the last wait
};

// SIGTERM, the grace time, then SIGKILL and a last wait. A child that has already exited is not
// signalled. Failures are logged with the pid and `trigger`, never returned.
Termination terminate_tracked_process(state::ChildProcess& child, std::string_view trigger,
                                      const StopTimings& timings = {},
                                      const ProcessControl& control = system_process_control());

// A child is tracked in `vpn_process` and has not exited.
bool vpn_process_is_running(state::BridgeState& state);

// After the local child ended: clears the active runtime and, for a system-proxy runtime, its
// guard file (a failure there is only logged). `trigger` is "stop" or "process exit".
void finish_process_exit(state::BridgeState& state, const std::optional<ActiveRuntime>& ended,
                         std::string_view trigger);

// Polls every `poll_ms` until the tracked child with `pid` exits, then takes it out of the slot
// and reports the exit (see the .cpp). A system-proxy engine that ended other than by exit status
// 0 could not restore the desktop's proxy: it is switched off through the provided
// platform::SystemProxy (a failure is a warning). Ends without a change when the slot holds
// another pid or none. Runs on the calling task.
void watch_process_exit(const std::shared_ptr<state::BridgeState>& state, pid_t pid,
                        std::uint64_t poll_ms = kExitPollMs);
// watch_process_exit as a detached task on the runtime; its handle is dropped. The task holds
// the state, so it may outlive the application.
void spawn_process_exit_watcher(const std::shared_ptr<state::BridgeState>& state, pid_t pid,
                                std::uint64_t poll_ms = kExitPollMs);

}  // namespace taloma::vpn_process
