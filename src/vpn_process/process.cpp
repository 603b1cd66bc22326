/*
 * Runs the sing-box engine as a child process, from the check of its binary to the report of its
 * end. After a spawn, detached reader threads take over the pipes and copy the output into the
 * log, while a watcher task polls the child held in the shared process slot. Stopping sends a
 * polite signal, waits, then kills. An exit status can be collected from the system only once, so
 * the code that collects it must store it or act on it.
 */
#include "vpn_process/process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/command.hpp"
#include "core/encoding.hpp"
#include "core/json_util.hpp"
#include "core/log.hpp"
#include "os_proxy/os_proxy.hpp"
#include "platform/system_proxy.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"
#include "singbox/download.hpp"
#include "vpn_process/guard.hpp"
#include "vpn_status/status.hpp"

namespace taloma::vpn_process {

using nlohmann::json;

namespace {

const std::string kVpnProcessTarget = log::module_target("vpn_process");

// The text is decoded before it is trimmed, so Unicode spaces are removed too, and a line that is
// then empty is not logged.
void log_line(const std::string& label, std::string_view raw) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  const std::string text = core::utf8_lossy(raw);
  const auto trimmed = core::trim_unicode(text);
  if (trimmed.empty()) return;
  const auto level = label == "stderr" ? log::Level::Warn : log::Level::Info;
  log::write(level, kVpnProcessTarget, fmt::format("[sing-box][{}] {}", label, trimmed));
}

// Takes the raw wait status, not an exit code. An exit with 1 gives "code=Some(1)"; a child ended
// by a signal has no exit code and gives "code=None".
std::string exit_detail(int status) {
  if (WIFEXITED(status)) return fmt::format("sing-box exited with code=Some({})", WEXITSTATUS(status));
  return "sing-box exited with code=None";
}

// Result of one look by the watcher: Gone means that the slot is empty or holds another pid,
// Failed that the wait itself went wrong and the child's state is unknown.
enum class Poll { Running, Exited, Gone, Failed };

}  // namespace

core::Status check_binary_executable(const std::filesystem::path& path) {
  if (singbox::is_executable_file(path)) return {};
  return core::app_error("SINGBOX_BINARY_NOT_EXECUTABLE", "sing-box binary is not executable",
                         json{{"binaryPath", path.string()}});
}

core::Result<state::TrackedProcess> spawn_singbox_process(const std::filesystem::path& binary,
                                                          const std::filesystem::path& config,
                                                          std::string_view label) {
  core::Command command(binary.string(), {"run", "-c", config.string()});
  command.stdin_null = true;
  auto spawned = core::spawn_process(std::move(command));
  if (!spawned) {
    return core::app_error("VPN_START_FAILED", fmt::format("Failed to start {} process", label),
                           json{{"binaryPath", binary.string()},
                                {"configPath", config.string()},
                                {"reason", std::strerror(spawned.error())}});
  }
  state::TrackedProcess child;
  child.pid = spawned->pid;
  child.stdout_pipe = std::move(spawned->stdout_pipe);
  child.stderr_pipe = std::move(spawned->stderr_pipe);
  return child;
}

void spawn_output_readers(state::TrackedProcess& child, std::string_view stdout_label, std::string_view stderr_label) {
  if (child.stdout_pipe.valid()) {
    // The thread owns the pipe from here on and closes it when its reading ends, so the child's
    // handle may be dropped earlier. Being detached, the thread needs no join.
    std::thread(forward_process_output, std::string(stdout_label), std::move(child.stdout_pipe)).detach();
  }
  if (child.stderr_pipe.valid()) {
    std::thread(forward_process_output, std::string(stderr_label), std::move(child.stderr_pipe)).detach();
  }
}

void forward_process_output(std::string label, core::UniqueFd pipe) {
  std::string pending;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
    // A read interrupted by a signal is tried again; taking it for the end would stop the reading
    // while the engine still writes.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // Logs each complete line and keeps the rest for the next read: with "ab\ncd" pending, "ab" is
    // logged and "cd" stays.
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      log_line(label, std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
    // Only an unfinished line is left here, and cutting it keeps the buffer from growing without
    // limit. A line of 150,000 bytes is logged in pieces of 65,536, 65,536 and 18,928 bytes.
    while (pending.size() > kMaxLineBytes) {
      log_line(label, std::string_view(pending).substr(0, kMaxLineBytes));
      pending.erase(0, kMaxLineBytes);
    }
  }
  // Output may end without a line break; this logs what is left, and an empty rest is skipped.
  log_line(label, pending);
}

void kill_process(state::ChildProcess& child) {
  // Once the exit status is collected, the system may give the pid to another process. A pid of 0
  // or below would address a whole group of processes instead of one child.
  if (child.exit_status || child.pid <= 0) return;
  (void)::kill(child.pid, SIGKILL);
}

core::Status check_process_after_start(state::ChildProcess& child, std::string_view label) {
  // A status collected earlier is used first, because a second waitpid for the same child would
  // fail.
  if (child.exit_status) {
    const int status = *child.exit_status;
    return core::app_error("VPN_START_FAILED", fmt::format("{} exited immediately after start", label),
                           json{{"status", WIFEXITED(status) ? json(WEXITSTATUS(status)) : json(nullptr)}});
  }
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(child.pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // With WNOHANG, 0 means that the child exists and has not ended yet.
  if (r == 0) return {};
  if (r < 0) {
    return core::app_error("VPN_START_FAILED", fmt::format("Failed to inspect {} process after start", label),
                           json{{"reason", std::strerror(errno)}});
  }
  child.exit_status = status;
  // The status is stored now, so this call takes the first branch and goes no deeper.
  return check_process_after_start(child, label);
}

ProcessControl system_process_control() {
  ProcessControl control;
  // Not running is not enough: without a collected status a real pid still counts as not exited,
  // so a failed wait is not mistaken for an end. A pid of 0 or below counts as exited.
  control.has_exited = [](state::ChildProcess& child) {
    return !state::child_is_running(child) && (child.exit_status || child.pid <= 0);
  };
  control.request_stop = [](pid_t pid) { return ::kill(pid, SIGTERM) == 0 ? 0 : errno; };
  control.force_kill = kill_process;
  return control;
}

bool wait_process_exit(state::ChildProcess& child, std::uint64_t timeout_ms, std::uint64_t poll_ms,
                       const ProcessControl& control) {
  const std::uint64_t started = rt::clock().monotonic_ms();
  while (true) {
    if (control.has_exited(child)) return true;
    const std::uint64_t waited = rt::clock().monotonic_ms() - started;
    // The last sleep is shortened to the time left. With a timeout of 250 ms and a poll of 100 ms,
    // the sleeps are about 100, 100 and 50 ms, and the child is checked once more before the
    // function gives up.
    if (waited >= timeout_ms) return false;
    // Asked to stop: one last look, no more waiting.
    if (!rt::sleep_ms(std::min(poll_ms, timeout_ms - waited))) return control.has_exited(child);
  }
}

Termination terminate_tracked_process(state::ChildProcess& child, std::string_view trigger, const StopTimings& timings,
                                      const ProcessControl& control) {
  if (control.has_exited(child)) return Termination::Ended;
  // A failed request is only logged; the wait and the forced kill still follow. With the default
  // timings the two waits take at most about 14 seconds together.
  if (const int err = control.request_stop(child.pid); err != 0) {
    log::warn(kVpnProcessTarget, "[vpn] Failed to request sing-box graceful stop pid={} trigger={}: {}", child.pid,
              trigger, std::strerror(err));
  }
  if (wait_process_exit(child, timings.grace_ms, timings.poll_ms, control)) return Termination::Ended;
  log::warn(kVpnProcessTarget, "[vpn] sing-box did not stop gracefully within {}ms pid={} trigger={}; force killing",
            timings.grace_ms, child.pid, trigger);
  control.force_kill(child);
  if (wait_process_exit(child, timings.kill_wait_ms, timings.poll_ms, control)) return Termination::Killed;
  log::warn(kVpnProcessTarget, "[vpn] Failed to fully terminate sing-box process pid={} trigger={}", child.pid, trigger);
  return Termination::Unconfirmed;
}

// The slot's lock is held during the check, so the watcher cannot empty the slot in the middle of
// it.
bool vpn_process_is_running(state::BridgeState& state) {
  auto guard = state::lock_vpn_process(state);
  return guard->has_value() && state::child_is_running(**guard);
}

// `ended` is a snapshot that the caller must take beforehand, since the first step clears the
// shared record. Without one the guard file is left alone.
void finish_process_exit(state::BridgeState& state, const std::optional<ActiveRuntime>& ended,
                         std::string_view trigger) {
  clear_active_runtime(state);
  if (!ended || ended->kind != RuntimeKind::LocalSystemProxy) return;
  if (auto cleared = clear_system_proxy_guard(); !cleared) {
    log::warn(kVpnProcessTarget, "[vpn] Failed to clear system proxy guard after {}: {}", trigger,
              core::debug_string(cleared.error()));
  }
}

namespace {

void watch_exit(state::BridgeState& state, pid_t pid, std::uint64_t poll_ms) {
  int status = 0;
  for (;;) {
    if (!rt::sleep_ms(poll_ms)) return;
    Poll poll = Poll::Running;
    std::string failure;
    {
      auto guard = state::lock_vpn_process(state);
      auto& slot = *guard;
      // The pid ties this watcher to one child. If a new engine has taken the slot, the old
      // watcher leaves without reporting anything.
      if (!slot || slot->pid != pid) {
        poll = Poll::Gone;
      } else if (slot->exit_status) {
        status = *slot->exit_status;
        poll = Poll::Exited;
      } else {
        int raw = 0;
        pid_t r;
        do {
          // The wait does not block, so the slot's lock is held only briefly in each round.
          r = ::waitpid(pid, &raw, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == pid) {
          status = raw;
          poll = Poll::Exited;
        } else if (r < 0) {
          failure = std::strerror(errno);
          poll = Poll::Failed;
        }
      }
      // The handle goes with the slot; its pipes are already with the readers.
      if (poll == Poll::Exited) slot.reset();
    }
    if (poll == Poll::Gone) return;
    // The child stays in the slot and the loop goes on, so a later round can still notice the
    // exit.
    if (poll == Poll::Failed) {
      log::warn(kVpnProcessTarget, "[vpn] Failed to inspect child; keeping process tracking: {}", failure);
    }
    if (poll == Poll::Exited) break;
  }

  // Taken before finish_process_exit clears the record; the proxy reset and the guard clean-up
  // below both depend on the kind it holds.
  const auto ended = active_runtime_snapshot(state);
  state.runtimeActive.exchange(false);
  vpn_status::reset_traffic_baseline(state);
  // The tracked child is the system-proxy engine; one that did not end cleanly (killed, crashed)
  // left the desktop's proxy pointing at its closed port. Done before the guard goes, so that a
  // crash in between still leaves the start-up recovery to do it.
  if ((!ended || ended->kind == RuntimeKind::LocalSystemProxy) && os_proxy::engine_exit_left_system_proxy(status)) {
    os_proxy::reset_system_proxy_after_engine_loss(
        state.provided<platform::SystemProxy>().get(),
        state.vpnStopping.load() ? "ended during a stop" : "exited by itself");
  }
  // The exchange reads the stop mark and clears it in one step, so it cannot colour the report of
  // a later exit. After a requested stop the status is Disconnected even if the engine had to be
  // killed.
  if (state.vpnStopping.exchange(false)) {
    finish_process_exit(state, ended, "stop");
    vpn_status::emit_vpn_status(state, state::VpnState::Disconnected, std::nullopt);
    return;
  }
  // This is the raw wait status: 0 means a normal exit with code 0, while another exit code or a
  // signal makes it non-zero and is reported as an error.
  if (status == 0) {
    vpn_status::emit_vpn_status(state, state::VpnState::Disconnected, std::nullopt);
  } else {
    vpn_status::emit_vpn_status(state, state::VpnState::Error, exit_detail(status));
  }
  finish_process_exit(state, ended, "process exit");
}

}  // namespace

// Blocks the calling task until the watch ends; the reference works because the caller's shared
// pointer keeps the state alive meanwhile.
void watch_process_exit(const std::shared_ptr<state::BridgeState>& state, pid_t pid, std::uint64_t poll_ms) {
  if (state) watch_exit(*state, pid, poll_ms);
}

void spawn_process_exit_watcher(const std::shared_ptr<state::BridgeState>& state, pid_t pid, std::uint64_t poll_ms) {
  // The task holds the state: the watch may outlive the application that started it.
  if (!state) return;
  (void)rt::spawn([state, pid, poll_ms] { watch_exit(*state, pid, poll_ms); }, "vpn-exit-watcher");
}

}  // namespace taloma::vpn_process
