/*
 * Cleans up after a run that left its system proxy guard file behind. The setup step calls
 * recover, which reads the guard, kills the engine process it names if that still looks like the
 * same program, turns the system proxy off, deletes the file and reports the VPN as disconnected.
 * The file's presence alone triggers this; content that does not parse only means that no process
 * is killed. The file goes after the kill and the proxy reset, so a start-up cut short before then
 * finds it again next time.
 */
#include "app/system_proxy_recovery.hpp"

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/command.hpp"
#include "core/encoding.hpp"
#include "core/environment.hpp"
#include "core/json_read.hpp"
#include "core/json_util.hpp"
#include "core/log.hpp"
#include "crypto/app_data.hpp"
#include "os_proxy/os_proxy.hpp"
#include "vpn_status/status.hpp"
#include "vpn_process/guard.hpp"

namespace taloma::app {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kVpnProcessTarget = "taloma_wevra_lib::vpn_process";
constexpr std::string_view kRecoveredDetail = "RECOVERED_FROM_UNCLEAN_SHUTDOWN";
constexpr std::uint32_t kPsTimeoutSecs = 3;
// A guard is a few hundred bytes; anything far larger was not written by us.
constexpr std::size_t kMaxGuardBytes = 64 * 1024;
constexpr std::size_t kMaxGuardDepth = 16;

core::AppError guard_error(std::string_view message, const fs::path& path, std::string_view reason) {
  return core::make_app_error("SYSTEM_PROXY_GUARD_CLEAR_FAILED", message,
                              json{{"path", path.string()}, {"reason", reason}});
}

// The whole file, or none when it does not exist.
core::Result<std::optional<std::string>> read_guard(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(guard_error("Failed to read stale system proxy guard", path, ec.message()));
  }
  if (!fs::exists(status)) return std::optional<std::string>{};
  // Opening a directory for reading can succeed on POSIX systems, so it is refused before the
  // stream is tried.
  if (fs::is_directory(status)) {
    return std::unexpected(guard_error("Failed to read stale system proxy guard", path, std::strerror(EISDIR)));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(guard_error("Failed to read stale system proxy guard", path, std::strerror(errno)));
  }
  // One byte more than the limit: a larger file yields 65537 bytes and so exceeds the parser's
  // max_bytes, instead of being cut to a length that would pass.
  std::string text(kMaxGuardBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) {
    return std::unexpected(guard_error("Failed to read stale system proxy guard", path, std::strerror(errno)));
  }
  // A file shorter than the buffer ends the read with eof and fail set but not bad, so gcount
  // gives the real length.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return std::optional<std::string>{std::move(text)};
}

core::Status recover(const shell::AppHandle& app) {
  auto path = crypto::app_data_path(vpn_process::kSystemProxyGuardFile);
  if (!path) return std::unexpected(std::move(path.error()));
  auto text = read_guard(*path);
  if (!text) return std::unexpected(std::move(text.error()));
  // No guard means nothing to recover: the proxy settings and the VPN status are left alone.
  if (!*text) return {};

  const bool killed = kill_orphaned_engine(parse_system_proxy_guard(**text));

  auto facility = app.try_state<platform::SystemProxy>();
  if (auto off = os_proxy::disable_system_proxy(facility.get()); !off) {
    log::warn(kVpnProcessTarget, "[vpn] Failed to reset system proxy while recovering from an unclean shutdown: {}",
              core::debug_string(off.error()));
  }

  std::error_code ec;
  fs::remove(*path, ec);
  // A file that is already gone counts as cleared.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(guard_error("Failed to clear stale system proxy guard", *path, ec.message()));
  }
  log::warn(kVpnProcessTarget, "[vpn] Recovered from an unclean shutdown on startup (orphan process found and killed: {})",
            killed);
  vpn_status::emit_vpn_status(app.state<state::BridgeState>(), state::VpnState::Disconnected, kRecoveredDetail);
  return {};
}

}  // namespace

// Each field is filled independently and stays empty when it is missing or has the wrong type, so
// the caller must check both.
StaleSystemProxyGuard parse_system_proxy_guard(std::string_view text) {
  StaleSystemProxyGuard guard;
  core::JsonReadOptions options;
  options.max_bytes = kMaxGuardBytes;
  options.max_depth = kMaxGuardDepth;
  auto parsed = core::read_json(text, options);
  if (!parsed || !parsed->is_object()) return guard;
  const json& doc = *parsed;
  if (auto it = doc.find("pid"); it != doc.end() && it->is_number_unsigned()) {
    const auto pid = it->get<std::uint64_t>();
    // Zero would make kill address the caller's own process group. The upper bound keeps the cast
    // from going negative: 4294967295 would turn into -1, which addresses every process the user
    // may signal.
    if (pid > 0 && pid <= static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
      guard.pid = static_cast<std::int32_t>(pid);
    }
  }
  if (auto it = doc.find("binaryPath"); it != doc.end() && it->is_string()) guard.binary_path = it->get<std::string>();
  return guard;
}

// Process ids are reused, so the id alone proves nothing: the running command must also end with
// the file name from the guard. Any doubt returns false and leaves the process running.
bool kill_orphaned_engine(const StaleSystemProxyGuard& guard) {
  if (!guard.pid || !guard.binary_path) return false;
  const pid_t pid = *guard.pid;
  // Signal 0 delivers nothing; it only tests that the process exists and may be signalled.
  if (::kill(pid, 0) != 0) return false;
  const std::string name = fs::path(*guard.binary_path).filename().string();
  // An empty name would match every command in the ends_with test. A name that is not valid UTF-8
  // is refused because the ps output is compared after lossy conversion.
  if (name.empty() || core::utf8_lossy(name) != name) return false;

  // The "=" after comm gives the column an empty header, so ps prints only the command.
  core::Command ps(core::environment().ps, {"-p", std::to_string(pid), "-o", "comm="});
  ps.stdin_null = true;
  auto output = core::run_command_with_timeout(std::move(ps), kPsTimeoutSecs);
  if (!output) return false;
  const std::string command = core::utf8_lossy(output->stdout_bytes);
  // Comparing the end accepts a full path as well: "/opt/x/engine" matches "engine". Trimming
  // removes the line feed that ps adds.
  if (!core::trim_unicode(command).ends_with(name)) return false;

  log::warn(kVpnProcessTarget,
            "[vpn] Found orphaned sing-box process pid={} left over from an unclean shutdown; terminating it", pid);
  (void)::kill(pid, SIGKILL);
  return true;
}

void recover_stale_system_proxy_guard(const shell::AppHandle& app, state::BridgeState&) {
  if (auto done = recover(app); !done) {
    log::warn(log::kTarget, "[app] Failed to cleanup stale system proxy guard on startup: {}",
              core::debug_string(done.error()));
  }
}

}  // namespace taloma::app
