#pragma once

// Removal of the engine configurations a session leaves behind, and the expiry of old per-session
// copies. Blocking file work with no lock of its own: callers hold the VPN operation lock, so no
// render writes into these files meanwhile.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/app_error.hpp"

namespace taloma::singbox {

inline constexpr std::int64_t kConfigExpirySeconds = 86'400;
inline constexpr std::size_t kKeptConfigCopies = 5;

using FileTime = std::chrono::system_clock::time_point;

// Removes the cache folder with everything in it and, when asked, the running configuration. A
// path that does not exist is no error; both are tried even when the first fails, and the later
// failure is the one reported: RUNTIME_CONFIG_CLEANUP_FAILED "Unable to remove session
// configuration" {"path", "reason"}. Path errors (APP_STORE_READ_FAILED) come before any removal.
core::Status remove_session_config(bool include_runtime_config);
// The blocking job of the VPN stop and the sign-in: both paths.
core::Status remove_session_config_job();

// Keeps at most the five newest "*.json" entries of `dir` and none modified a day ago or earlier;
// other names (cache.db, a.JSON, .json, a.json.tmp) are never touched. Never fails: an unlistable
// folder is ignored and each failed deletion is logged as a warning.
void cleanup_expired_configs(const std::filesystem::path& dir);

// A known time at least 86,400 whole seconds before the current (injectable) wall clock; a time
// in the future is never old.
bool is_older_than_one_day(std::optional<FileTime> modified);

// Modification time from the entry's own metadata (links not followed); none when unreadable or
// not representable.
std::optional<FileTime> modification_time(const std::filesystem::path& path);

// None without an error; else RUNTIME_CONFIG_CLEANUP_FAILED "Unable to remove expired
// configuration" {"reason"}.
std::optional<core::AppError> expired_config_cleanup_error(std::error_code error);

}  // namespace taloma::singbox
