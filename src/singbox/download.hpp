#pragma once

// The engine executable: its verified HTTPS download, its installation under the application
// data folder, the download status the page shows, and the start-up refresh. The verified
// download is shared with the region templates.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "http/client.hpp"
#include "rt/async_lock.hpp"
#include "rt/poisonable.hpp"
#include "runtime_config/record.hpp"
#include "state/bridge_state.hpp"

namespace taloma::singbox {

using SingboxDownloadStatus = state::SingboxDownloadProgress;
using DownloadStatusMutex = rt::Poisonable<SingboxDownloadStatus>;

inline constexpr std::string_view kSingboxDownloadStatusEvent = "singboxDownload:onStatus";
inline constexpr std::string_view kDownloadUserAgent = "TalomaDesktop/1.0";
inline constexpr std::chrono::milliseconds kBinaryDownloadTimeout{300'000};
// The body buffer is reserved up front from the announced size, never beyond this.
inline constexpr std::uint64_t kMaxBodyReservation = 512ull << 20;
// Bodies are held in memory: a peer that keeps sending is cut off here.
inline constexpr std::uint64_t kMaxBinaryBodyBytes = 512ull << 20;
// At most one progress event per this much download time, besides the first and the last.
inline constexpr std::uint64_t kProgressIntervalMs = 100;

// The key this build looks up in `singboxBinaries`: "{os}-{arch}", "darwin-x64" on macOS and
// "linux-x64" on x86-64 Linux. None on a target for which no engine is published.
std::optional<std::string> singbox_platform_key();
// SINGBOX_BINARY_PLATFORM_UNSUPPORTED "Unsupported platform/arch for sing-box binary" with this
// build's {"platform", "arch"} ("macos"/"linux", "x86_64"/"aarch64").
core::AppError check_singbox_platform();

// The codes and messages one kind of download reports.
struct DownloadErrorCodes {
  std::string_view url_invalid_code;
  std::string_view url_invalid_message;
  std::string_view timeout_code;
  std::string_view failed_code;
  std::string_view http_error_code;
  std::string_view failed_message;
  std::string_view checksum_code;
};
extern const DownloadErrorCodes kBinaryDownloadErrors;
extern const DownloadErrorCodes kTemplateDownloadErrors;

struct DownloadProgressReporter {
  state::BridgeState* state = nullptr;  // its singboxDownload holds the counts, its links get the events
  std::uint64_t expected_size = 0;
};

struct DownloadRequest {
  std::chrono::milliseconds timeout{kBinaryDownloadTimeout};  // the whole exchange
  const http::Client* client = nullptr;
  std::string url;  // as configured; trimmed before parsing, reported as given
  std::string expected_sha256;
  std::uint64_t expected_size = 0;  // sizes the buffer and the progress; never checked
  const DownloadErrorCodes* codes = &kBinaryDownloadErrors;
  std::optional<DownloadProgressReporter> progress;
  std::uint64_t max_body_bytes = kMaxBinaryBodyBytes;
};

// "<data>/sing-box/binaries/<key>/sing-box".
core::Result<std::filesystem::path> singbox_binary_path(std::string_view platform_key);
// A regular file (symbolic links followed) with any execute bit; any error gives false.
bool is_executable_file(const std::filesystem::path& path);
// Lower-case hex of the file's SHA-256 compared with `expected` (same length, ASCII case
// ignored). A missing or unreadable file gives false.
bool file_matches_sha256(const std::filesystem::path& path, std::string_view expected);
bool sha256_text_matches(std::string_view actual_lower_hex, std::string_view expected);

// The path of an installed executable. One already there is returned without reading the
// configuration; otherwise the configured entry for this platform is downloaded and installed.
// Errors: RUNTIME_CONFIG_NOT_READY, SINGBOX_BINARY_CONFIG_MISSING {"target"}, the download's and
// the installation's, SINGBOX_BINARY_PLATFORM_UNSUPPORTED on a build without a platform key.
core::Result<std::filesystem::path> ensure_singbox_binary(state::BridgeState& state, const http::Client& client,
                                                          std::chrono::milliseconds timeout = kBinaryDownloadTimeout);

// Downloads, verifies and installs `entry` at `binary_path` (mode 0755). A call that comes while
// an install of the same path is in flight joins it: one download, one progress, and its outcome
// (a time-out included) is this call's too. Only after a checksum mismatch of that same entry,
// or an install of another entry, does it download on its own, unless the file in place then
// matches. The previous executable stays until the new one replaces it. The status is the
// state's singboxDownload; a joining call leaves it to the install it joined.
core::Result<std::filesystem::path> download_and_install_binary(
    state::BridgeState& state, const http::Client& client, const runtime_config::SingboxBinaryEntry& entry,
    const std::filesystem::path& binary_path, std::chrono::milliseconds timeout = kBinaryDownloadTimeout);

// One GET with the User-Agent above; the whole body, verified against the expected digest.
// Writes no file. Errors carry the request's codes.
core::Result<std::string> download_verified_file(const DownloadRequest& request);
// {code, message, {"url", "reason"}}.
core::AppError download_request_error(std::string_view code, std::string_view message, std::string_view url,
                                      const http::Error& error);

// The status guard; a poisoned mutex gives WEVRA_BRIDGE_STATE_LOCK_FAILED {"state": "singboxDownload"}.
core::Result<DownloadStatusMutex::Guard> lock_download_status(DownloadStatusMutex& status);
// Switches `isDownloading` of the state's singboxDownload (zeroing both counts) and emits the
// status; an unchanged flag changes nothing and emits nothing.
core::Status set_download_active(state::BridgeState& state, bool downloading);
// Records the count with the reporter's expected size and emits the status. Never fails.
void report_download_progress(const DownloadProgressReporter& reporter, std::uint64_t downloaded);
// The event's object: the three fields and "ts" (ms since the epoch).
nlohmann::json download_status_payload(const SingboxDownloadStatus& snapshot);

// The start-up refresh: downloads the executable when it is missing or its digest differs from
// the configuration's. Failures are logged; no entry for this platform ends it silently.
void prefetch_singbox_binary(state::BridgeState& state);

namespace detail {
// Created or truncated with the default permissions and synced; the system's error text on failure.
std::optional<std::string> write_file_bytes(const std::filesystem::path& path, std::string_view bytes);
// One lock per install target (an executable path, the template folder), kept for the process.
std::shared_ptr<rt::AsyncLock> install_lock(const std::filesystem::path& target);
}  // namespace detail

}  // namespace taloma::singbox
