/*
 * Writes and removes the small JSON files that describe a started engine, one for each runtime
 * kind. Each writer finds its path in the data folder, builds the document from the active runtime
 * record and passes both to a shared function that replaces the file atomically. The clearing
 * functions find the same path and delete the file. Failures come back as a status, and nothing is
 * logged or retried here.
 */
#include "vpn_process/guard.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "crypto/app_data.hpp"
#include "store/kv_store.hpp"

namespace taloma::vpn_process {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kTunWriteCode = "TUN_RUNTIME_GUARD_WRITE_FAILED";
constexpr std::string_view kSystemProxyWriteCode = "SYSTEM_PROXY_GUARD_WRITE_FAILED";

}  // namespace

// "mode" is a fixed text, while "runtimeKind" follows the record, so the two agree only if the
// caller passes a record of the TUN kind.
json tun_runtime_guard(const ActiveRuntime& runtime) {
  return json{{"binaryPath", runtime.binary_path.string()},
              {"configPath", runtime.config_path.string()},
              {"mode", "privileged-tun"},
              {"profileId", runtime.profile_id},
              {"runtimeKind", std::string(runtime_kind_text(runtime.kind))},
              {"startedAt", runtime.started_at}};
}

// Besides the record, this document holds the engine's pid. The listen address and port are
// constants here and are not read from the engine's configuration, so a change there has to be
// repeated here.
json system_proxy_guard(const ActiveRuntime& runtime, std::uint32_t pid) {
  return json{{"binaryPath", runtime.binary_path.string()},
              {"configPath", runtime.config_path.string()},
              {"listen", "127.0.0.1"},
              {"mode", "system-proxy"},
              {"pid", pid},
              {"port", 2080},
              {"profileId", runtime.profile_id},
              {"runtimeKind", std::string(runtime_kind_text(runtime.kind))},
              {"startedAt", runtime.started_at}};
}

core::Status write_guard_file(const fs::path& path, const json& document, std::string_view code,
                              std::string_view label) {
  const fs::path parent = path.parent_path();
  // A bare "guard.json" has an empty parent and "runtime/" has no file name; both are refused
  // before anything is written.
  if (parent.empty() || !path.has_filename()) {
    return core::app_error(code, fmt::format("{} path has no parent directory", label), json{{"path", path.string()}});
  }
  std::string text;
  try {
    // dump() throws on a string that is not valid UTF-8, which a file path can contain. The catch
    // turns that into an ordinary error status.
    text = document.dump();
  } catch (const json::exception& e) {
    return core::app_error(code, fmt::format("Failed to encode {}", label),
                           json{{"path", path.string()}, {"reason", e.what()}});
  }
  // Puts the path and the reason in the error details, while the message stays the same for every
  // write failure.
  auto failed = [&](const std::string& reason) {
    return core::app_error(code, fmt::format("Failed to write {}", label),
                           json{{"path", path.string()}, {"reason", reason}});
  };

  if (auto written = core::write_file_atomically(path, text); !written) return failed(written.error().reason());
  return {};
}

core::Status write_tun_runtime_guard(const ActiveRuntime& runtime) {
  auto path = crypto::app_data_path(kTunRuntimeGuardFile);
  // A failure to find the data folder is passed on with its own code, not with the guard's write
  // code.
  if (!path) return std::unexpected(path.error());
  return write_guard_file(*path, tun_runtime_guard(runtime), kTunWriteCode, "TUN runtime guard");
}

core::Status write_system_proxy_guard(const ActiveRuntime& runtime, std::uint32_t pid) {
  auto path = crypto::app_data_path(kSystemProxyGuardFile);
  if (!path) return std::unexpected(path.error());
  return write_guard_file(*path, system_proxy_guard(runtime, pid), kSystemProxyWriteCode, "system proxy guard");
}

core::Status clear_tun_runtime_guard() {
  auto path = crypto::app_data_path(kTunRuntimeGuardFile);
  if (!path) return std::unexpected(path.error());
  // The clear codes differ from the write codes, so a caller can tell which step failed.
  return store::delete_file_if_exists(*path, "TUN_RUNTIME_GUARD_CLEAR_FAILED", "Failed to clear TUN runtime guard");
}

core::Status clear_system_proxy_guard() {
  auto path = crypto::app_data_path(kSystemProxyGuardFile);
  if (!path) return std::unexpected(path.error());
  return store::delete_file_if_exists(*path, "SYSTEM_PROXY_GUARD_CLEAR_FAILED", "Failed to clear system proxy guard");
}

}  // namespace taloma::vpn_process
