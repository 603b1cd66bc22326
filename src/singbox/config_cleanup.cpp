/*
 * Deletes configuration files along two separate paths. The session path resolves the cache folder
 * and the running configuration first, then removes them one after the other and hands a failure
 * back as an error value. The expiry path lists a folder, reads each JSON entry's modification
 * time, sorts by it and unlinks what is surplus or too old, only logging failures. No state is
 * kept between calls, so what gets deleted depends on the disk and the clock at that moment.
 */
#include "singbox/config_cleanup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "singbox/engine_files.hpp"

namespace taloma::singbox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kCleanupFailed = "RUNTIME_CONFIG_CLEANUP_FAILED";

// Must run straight after the failed call, before anything else can overwrite errno.
std::error_code last_os_error() { return {errno, std::generic_category()}; }

// The text after the last "." is exactly "json"; a name that only starts with "." has none.
bool has_json_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return std::string_view(name).substr(dot + 1) == "json";
}

// A folder goes with its content, anything else as a file; absence counts as success.
std::error_code remove_path(const fs::path& path) {
  std::error_code ec;
  // A failed check also yields false, so a missing or unreadable path falls through to unlink,
  // whose errno then decides the result.
  if (fs::is_directory(path, ec)) {
    fs::remove_all(path, ec);
    return ec;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_os_error();
  return {};
}

struct CacheEntry {
  fs::path path;
  FileTime modified;
};

}  // namespace

core::Status remove_session_config(bool include_runtime_config) {
  auto cache = singbox_cache_dir();
  if (!cache) return std::unexpected(std::move(cache.error()));
  auto running = singbox_runtime_config_path();
  if (!running) return std::unexpected(std::move(running.error()));

  std::optional<core::AppError> failure;
  for (const fs::path* path : {&*cache, &*running}) {
    if (!include_runtime_config && *path == *running) continue;
    if (auto ec = remove_path(*path)) {
      failure = core::make_app_error(kCleanupFailed, "Unable to remove session configuration",
                                     json{{"path", path->string()}, {"reason", ec.message()}});
    }
  }
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

core::Status remove_session_config_job() { return remove_session_config(true); }

std::optional<FileTime> modification_time(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  // The clock counts nanoseconds in 64 bits; a time beyond its range is not representable.
  using Rep = FileTime::duration::rep;
  // The spare second leaves room for the nanoseconds added below: 9,223,372,035 s plus 999,999,999
  // ns still fits in 64 bits.
  constexpr Rep kMaxSeconds = std::numeric_limits<Rep>::max() / 1'000'000'000 - 1;
  if (st.st_mtim.tv_sec > kMaxSeconds || st.st_mtim.tv_sec < -kMaxSeconds) return std::nullopt;
  return FileTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

bool is_older_than_one_day(std::optional<FileTime> modified) {
  if (!modified) return false;
  const FileTime now{std::chrono::milliseconds(core::now_unix_ms())};
  if (*modified > now) return false;
  // The cast drops fractions: an age of 86,399.9 s counts as 86,399 and is not yet old.
  return std::chrono::duration_cast<std::chrono::seconds>(now - *modified).count() >= kConfigExpirySeconds;
}

void cleanup_expired_configs(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  // Gathered in full before any deletion, since ranking needs every time and the folder should not
  // change while it is being listed.
  std::vector<CacheEntry> candidates;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!has_json_extension(name)) continue;
    fs::path path = dir / name;
    auto modified = modification_time(path);
    // An entry without a known time is neither deleted nor counted among the kept ones.
    if (!modified) continue;
    candidates.push_back({std::move(path), *modified});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const CacheEntry& a, const CacheEntry& b) { return a.modified > b.modified; });
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& entry = candidates[i];
    // The index is the rank by newness. With seven entries, three fresh and four two days old,
    // ranks 0 to 2 stay and 3 to 6 go; were all fresh, only 5 and 6 would go.
    if (i < kKeptConfigCopies && !is_older_than_one_day(entry.modified)) continue;
    if (::unlink(entry.path.c_str()) != 0) {
      const auto error = last_os_error();
      log::warn(log::module_target("singbox::config"), "[sing-box] Failed to remove expired config {}: {}",
                entry.path.string(), error.message());
    }
  }
}

// Shares its error code with the session removal; the message differs and the details carry no
// path.
std::optional<core::AppError> expired_config_cleanup_error(std::error_code error) {
  if (!error) return std::nullopt;
  return core::make_app_error(kCleanupFailed, "Unable to remove expired configuration",
                              json{{"reason", error.message()}});
}

}  // namespace taloma::singbox
