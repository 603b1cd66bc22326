/*
 * Fetches files over HTTPS into memory, checks their SHA-256, and installs the engine executable
 * from such a body. Both entry points, the on-demand one and the start-up refresh, end in
 * download_and_install_binary, which lets one caller per path do the work while later ones wait
 * for its result. The leader switches the shared download status on, downloads, writes a temporary
 * file, renames it into place, switches the status off and then wakes the waiters. Progress goes
 * through the same status, which is changed under its lock and emitted as an event after the lock
 * is released.
 */
#include "singbox/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "core/json_util.hpp"
#include "core/log.hpp"
#include "core/url/url.hpp"
#include "crypto/app_data.hpp"
#include "rt/clock.hpp"
#include "runtime_config/runtime_config.hpp"
#include "rt/locks.hpp"
#include "rt/watch.hpp"

namespace taloma::singbox {

namespace fs = std::filesystem;
using nlohmann::json;

// The values are positional, in the field order of DownloadErrorCodes. They are all string views,
// so two swapped entries would still compile.
const DownloadErrorCodes kBinaryDownloadErrors{
    "SINGBOX_BINARY_DOWNLOAD_URL_INVALID", "Invalid sing-box download URL",      "SINGBOX_BINARY_DOWNLOAD_TIMEOUT",
    "SINGBOX_BINARY_DOWNLOAD_FAILED",      "SINGBOX_BINARY_DOWNLOAD_HTTP_ERROR", "Failed to download sing-box binary",
    "SINGBOX_BINARY_CHECKSUM_MISMATCH",
};
const DownloadErrorCodes kTemplateDownloadErrors{
    "SINGBOX_TEMPLATE_DOWNLOAD_URL_INVALID", "Invalid sing-box template download URL",
    "SINGBOX_TEMPLATE_DOWNLOAD_TIMEOUT",     "SINGBOX_TEMPLATE_DOWNLOAD_FAILED",
    "SINGBOX_TEMPLATE_DOWNLOAD_HTTP_ERROR",  "Failed to download sing-box template file",
    "SINGBOX_TEMPLATE_CHECKSUM_MISMATCH",
};

namespace {

#if defined(__APPLE__)
// Two spellings are kept on purpose: the key parts select a configuration entry, while the
// platform and architecture names appear only in the error details. They differ on macOS, "darwin"
// against "macos".
constexpr std::string_view kKeyOs = "darwin";
constexpr std::string_view kPlatformName = "macos";
#elif defined(__linux__)
constexpr std::string_view kKeyOs = "linux";
constexpr std::string_view kPlatformName = "linux";
#else
// An empty key part marks a target without an engine; singbox_platform_key() then gives none.
constexpr std::string_view kKeyOs = "";
constexpr std::string_view kPlatformName = "unknown";
#endif

#if defined(__x86_64__)
constexpr std::string_view kKeyArch = "x64";
constexpr std::string_view kArchName = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kKeyArch = "arm64";
constexpr std::string_view kArchName = "aarch64";
#else
constexpr std::string_view kKeyArch = "";
constexpr std::string_view kArchName = "unknown";
#endif

constexpr std::string_view kHttpsMessage = "sing-box download URL must use HTTPS";
constexpr std::string_view kChecksumMessage = "Downloaded file checksum does not match the configured sha256";

std::string startup_log_target() { return log::module_target("runtime_config"); }

core::AppError path_error(std::string_view message, const fs::path& path, const std::string& reason) {
  return core::make_app_error(kBinaryDownloadErrors.failed_code, message,
                              json{{"path", path.string()}, {"reason", reason}});
}

// Used for cleanup, where a file that is already gone or cannot be removed must not hide the real
// outcome.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Steps of one install, run while the target's install lock is held.
core::Result<fs::path> install_binary(state::BridgeState& state, const http::Client& client,
                                      const runtime_config::SingboxBinaryEntry& entry, const fs::path& binary_path,
                                      std::chrono::milliseconds timeout) {
  fs::path temp = binary_path;
  // The temporary file sits beside its target, because rename() cannot move a file across file
  // systems.
  temp += ".download";

  if (binary_path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(binary_path.parent_path(), ec);
    if (ec) return std::unexpected(path_error("Failed to prepare sing-box binary directory", binary_path.parent_path(), ec.message()));
  }
  // Clears what an interrupted earlier run may have left under this name.
  remove_quietly(temp);

  DownloadRequest request;
  request.timeout = timeout;
  request.client = &client;
  request.url = entry.url;
  request.expected_sha256 = entry.sha256;
  request.expected_size = entry.sizeBytes;
  request.codes = &kBinaryDownloadErrors;
  request.progress = DownloadProgressReporter{&state, entry.sizeBytes};

  // The steps run in a lambda so that every early return passes through the one cleanup below.
  // After a successful rename the temporary path no longer exists, and that cleanup finds nothing
  // to remove.
  auto outcome = [&]() -> core::Result<fs::path> {
    auto body = download_verified_file(request);
    if (!body) return std::unexpected(std::move(body.error()));
    if (auto reason = detail::write_file_bytes(temp, *body)) {
      return std::unexpected(path_error("Failed to write downloaded sing-box binary", temp, *reason));
    }
    // rename() replaces the old executable in one step, so a failed install never leaves the
    // path empty.
    std::error_code ec;
    fs::rename(temp, binary_path, ec);
    if (ec) return std::unexpected(path_error("Failed to install downloaded sing-box binary", binary_path, ec.message()));
    (void)fs::status(binary_path, ec);
    if (ec) return std::unexpected(path_error("Failed to inspect downloaded sing-box binary", binary_path, ec.message()));
    // The file was created from mode 0666, so it has no execute bit yet; without this step
    // is_executable_file() would reject it and the next call would download it again.
    fs::permissions(binary_path, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
    if (ec) return std::unexpected(path_error("Failed to make sing-box binary executable", binary_path, ec.message()));
    return binary_path;
  }();
  if (!outcome) remove_quietly(temp);
  return outcome;
}

// One install of an executable path in flight: whoever comes while it runs waits for its
// outcome instead of downloading the same file a second time into the same temporary path.
struct InstallFlight {
  std::string url;
  std::string sha256;
  core::Result<fs::path> outcome;  // set before `done`
  rt::Watch<bool> done;
};

// Beyond the transfer's own limit: the install's few file steps after the body.
constexpr std::uint64_t kJoinGraceMs = 60'000;

// Guards the map below; the leader also writes its outcome under it.
std::mutex& flights_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<std::string, std::shared_ptr<InstallFlight>>& flights() {
  static std::map<std::string, std::shared_ptr<InstallFlight>> in_flight;
  return in_flight;
}

// The flight to wait for, or none once `mine` leads a new one for `target`.
std::shared_ptr<InstallFlight> join_or_lead_install(const fs::path& target,
                                                    const runtime_config::SingboxBinaryEntry& entry,
                                                    std::shared_ptr<InstallFlight>& mine) {
  std::lock_guard lock(flights_mutex());
  // Indexing creates an empty slot for a new path, so a null pointer here means that no install is
  // running. The path is normalised first, so "a/./b" and "a/b" share one flight. The check and
  // the claim happen under one lock, which leaves exactly one leader.
  auto& slot = flights()[target.lexically_normal().string()];
  if (slot) return slot;
  slot = std::make_shared<InstallFlight>();
  slot->url = entry.url;
  slot->sha256 = entry.sha256;
  mine = slot;
  return nullptr;
}

// The order matters. The outcome is stored before the flag, so a woken waiter reads a finished
// result. The map entry is erased before the flag too, so a waiter that decides to install for
// itself finds a free slot instead of this ended flight. The waiters' shared pointers keep the
// flight alive after the erase.
void land_install(const fs::path& target, const std::shared_ptr<InstallFlight>& mine,
                  const core::Result<fs::path>& outcome) {
  {
    std::lock_guard lock(flights_mutex());
    mine->outcome = outcome;
    flights().erase(target.lexically_normal().string());
  }
  mine->done.set(true);
}

}  // namespace

// An ARM build on macOS gives "darwin-arm64", for example.
std::optional<std::string> singbox_platform_key() {
  if (kKeyOs.empty() || kKeyArch.empty()) return std::nullopt;
  return fmt::format("{}-{}", kKeyOs, kKeyArch);
}

// Builds the error unconditionally; the caller has already found that there is no platform key.
core::AppError check_singbox_platform() {
  return core::make_app_error("SINGBOX_BINARY_PLATFORM_UNSUPPORTED", "Unsupported platform/arch for sing-box binary",
                              json{{"platform", kPlatformName}, {"arch", kArchName}});
}

namespace detail {

// Created or truncated with the default permissions, synced before it is renamed into place.
std::optional<std::string> write_file_bytes(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::string(std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write() may take fewer bytes than asked. If 6 of 10 are taken, the next round starts at
    // offset 6 with 4 left. An interrupted call is simply repeated.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error number is saved first because close() may overwrite it.
      const int saved = errno;
      ::close(fd);
      return std::string(std::strerror(saved));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return std::string(std::strerror(errno));
  return std::nullopt;
}

// Entries are not erased, so callers that name the same normalised path share one lock object for
// as long as the process runs.
std::shared_ptr<rt::AsyncLock> install_lock(const fs::path& target) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<rt::AsyncLock>> locks;
  std::lock_guard lock(mutex);
  auto& slot = locks[target.lexically_normal().string()];
  if (!slot) slot = std::make_shared<rt::AsyncLock>();
  return slot;
}

}  // namespace detail

core::Result<fs::path> singbox_binary_path(std::string_view platform_key) {
  auto binaries = crypto::app_data_path("sing-box/binaries");
  if (!binaries) return std::unexpected(binaries.error());
  return *binaries / std::string(platform_key) / "sing-box";
}

bool is_executable_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool sha256_text_matches(std::string_view actual_lower_hex, std::string_view expected) {
  // The sizes are compared first because std::equal with three iterators reads as many characters
  // from `expected` as the digest has.
  return actual_lower_hex.size() == expected.size() &&
         std::equal(actual_lower_hex.begin(), actual_lower_hex.end(), expected.begin(), [](char a, char b) {
           // Folds ASCII letters by hand, so the result does not depend on the locale.
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(a) == lower(b);
         });
}

bool file_matches_sha256(const fs::path& path, std::string_view expected) {
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // The whole file is read into memory before hashing, so the cost grows with its size.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  return sha256_text_matches(core::sha256_hex(core::as_bytes(bytes)), expected);
}

core::Result<fs::path> ensure_singbox_binary(state::BridgeState& state, const http::Client& client,
                                             std::chrono::milliseconds timeout) {
  const auto key = singbox_platform_key();
  if (!key) return std::unexpected(check_singbox_platform());
  auto path = singbox_binary_path(*key);
  if (!path) return std::unexpected(path.error());
  // Only the file's kind and execute bits are tested here; a digest that differs from the
  // configuration is noticed by prefetch_singbox_binary().
  if (is_executable_file(*path)) return *path;

  auto config = runtime_config::runtime_app_config(state);
  if (!config) return std::unexpected(config.error());
  auto entry = config->singboxBinaries.find(*key);
  if (entry == config->singboxBinaries.end()) {
    return core::app_error("SINGBOX_BINARY_CONFIG_MISSING", "sing-box binary is not configured for this platform",
                           json{{"target", *key}});
  }
  return download_and_install_binary(state, client, entry->second, *path, timeout);
}

// Loops until this call either leads an install or can return someone else's result. `mine` is set
// only when join_or_lead_install() made this call the leader, which is also the only way to reach
// the code after the loop. A waiter allows its own timeout plus the grace period: with the default
// of 300000 ms that is 360000 ms.
core::Result<fs::path> download_and_install_binary(state::BridgeState& state, const http::Client& client,
                                                   const runtime_config::SingboxBinaryEntry& entry,
                                                   const fs::path& binary_path, std::chrono::milliseconds timeout) {
  std::shared_ptr<InstallFlight> mine;
  for (;;) {
    auto flight = join_or_lead_install(binary_path, entry, mine);
    if (!flight) break;
    // Another install of this file is in flight: its one download and progress are ours too.
    auto done = flight->done.wait_until([](const bool& v) { return v; },
                                        static_cast<std::uint64_t>(timeout.count()) + kJoinGraceMs);
    if (!done) {
      return std::unexpected(path_error(kBinaryDownloadErrors.failed_message, binary_path,
                                        "stopped while another install of this file was running"));
    }
    const bool same_entry = flight->url == entry.url && flight->sha256 == entry.sha256;
    // A joined result is passed on if it is a success or any failure other than a checksum
    // mismatch, since repeating a refused or timed-out download at once would only make the caller
    // wait again. The entry must match in both URL and digest; otherwise the result belongs to a
    // different file.
    if (same_entry && (flight->outcome || flight->outcome.error().code != kBinaryDownloadErrors.checksum_code)) {
      return flight->outcome;
    }
    // Another entry, or a corrupted transfer that a fresh one may fix: install ours, unless the
    // file in place is already it.
    if (is_executable_file(binary_path) && file_matches_sha256(binary_path, entry.sha256)) return binary_path;
  }

  // Failures are collected as a value instead of returned directly, because land_install() must
  // run for each of them. Without it the waiters would sit out their full wait and the path's slot
  // would stay taken.
  auto outcome = [&]() -> core::Result<fs::path> {
    if (auto on = set_download_active(state, true); !on) return std::unexpected(on.error());
    auto installed = install_binary(state, client, entry, binary_path, timeout);
    // Switched off before the flight lands, so the next install's progress never lands in a
    // status that this one is about to reset.
    if (auto off = set_download_active(state, false); !off) return std::unexpected(off.error());
    return installed;
  }();
  land_install(binary_path, mine, outcome);
  return outcome;
}

core::AppError download_request_error(std::string_view code, std::string_view message, std::string_view url,
                                      const http::Error& error) {
  return core::make_app_error(code, message, json{{"url", std::string(url)}, {"reason", error.text}});
}

// Runs in a fixed order: URL check, request, status check, body, digest. The body is returned only
// after its digest has matched, so callers can write it without another check. Each failure uses
// the code set of the request, which lets engine and template downloads share this function.
core::Result<std::string> download_verified_file(const DownloadRequest& request) {
  const DownloadErrorCodes& codes = *request.codes;
  // Only the parsed copy is trimmed; the errors below quote the URL as it was configured.
  auto parsed = url::parse(core::trim_unicode(request.url));
  if (!parsed) return core::app_error(codes.url_invalid_code, codes.url_invalid_message, json{{"url", request.url}});
  if (parsed->scheme != "https") {
    return core::app_error(codes.url_invalid_code, kHttpsMessage, json{{"url", request.url}, {"protocol", parsed->scheme}});
  }

  http::Request get;
  get.method = "GET";
  get.url = parsed->href();
  get.headers = {{"User-Agent", std::string(kDownloadUserAgent)}};
  get.timeout = request.timeout;
  auto response = request.client->send(std::move(get));
  if (!response) {
    // A timeout gets its own code only while waiting for the response head.
    const auto code = response.error().is_timeout() ? codes.timeout_code : codes.failed_code;
    return std::unexpected(download_request_error(code, codes.failed_message, request.url, response.error()));
  }
  const long status = response->status();
  if (status < 200 || status > 299) {
    return core::app_error(codes.http_error_code, fmt::format("{} (HTTP {})", codes.failed_message, status),
                           json{{"url", request.url}, {"statusCode", status}});
  }

  std::string body;
  std::uint64_t interval_start = 0;
  if (request.progress) {
    report_download_progress(*request.progress, 0);
    // The announced size comes from the configuration, so it is capped before memory is set aside.
    // A wrong value costs only a poor reservation, as the string still grows as needed.
    body.reserve(static_cast<std::size_t>(std::min(request.expected_size, kMaxBodyReservation)));
    interval_start = rt::clock().monotonic_ms();
  }
  while (true) {
    auto chunk = response->read_chunk();
    // After the head even a timeout is a failed transfer, not a timed-out request.
    if (!chunk) return std::unexpected(download_request_error(codes.failed_code, codes.failed_message, request.url, chunk.error()));
    // An empty optional marks the end of the body, as opposed to a read error.
    if (!*chunk) break;
    body += **chunk;
    // Tested after each chunk is appended, so a body of exactly the limit is accepted and one byte
    // more fails.
    if (body.size() > request.max_body_bytes) {
      return std::unexpected(download_request_error(
          codes.failed_code, codes.failed_message, request.url,
          http::Error{http::ErrorKind::Body, fmt::format("response body exceeds {} bytes", request.max_body_bytes)}));
    }
    if (request.progress) {
      const std::uint64_t now = rt::clock().monotonic_ms();
      // The interval restarts at the chunk that was reported, not at a fixed tick. With chunks at
      // 40, 90, 130 and 210 ms after the start, only the one at 130 reports; the next report is
      // due from 230 on.
      if (now - interval_start >= kProgressIntervalMs) {
        report_download_progress(*request.progress, body.size());
        interval_start = now;
      }
    }
  }
  // Sent whatever the last interval was, so the final count is exact. It comes before the digest
  // check, so a full count does not yet mean success.
  if (request.progress) report_download_progress(*request.progress, body.size());

  const std::string actual = core::sha256_hex(core::as_bytes(body));
  if (!sha256_text_matches(actual, request.expected_sha256)) {
    return core::app_error(codes.checksum_code, kChecksumMessage,
                           json{{"url", request.url}, {"expectedSha256", request.expected_sha256}, {"actualSha256", actual}});
  }
  return body;
}

core::Result<DownloadStatusMutex::Guard> lock_download_status(DownloadStatusMutex& status) {
  auto locked = status.lock();
  if (locked.poisoned) return std::unexpected(rt::bridge_state_lock_error(state::kSingboxDownloadLabel));
  return std::move(locked.guard);
}

core::Status set_download_active(state::BridgeState& state, bool downloading) {
  SingboxDownloadStatus snapshot;
  {
    auto guard = lock_download_status(state.singboxDownload);
    if (!guard) return std::unexpected(guard.error());
    auto& current = **guard;
    // Callers may repeat a state freely: the counts are reset only on a real change.
    if (current.downloading == downloading) return {};
    current = SingboxDownloadStatus{0, 0, downloading};
    // The copy lets the event be built and emitted after the guard is gone, so the status lock is
    // not held during the emit.
    snapshot = current;
  }
  (void)state.links().emit(kSingboxDownloadStatusEvent, download_status_payload(snapshot));
  return {};
}

void report_download_progress(const DownloadProgressReporter& reporter, std::uint64_t downloaded) {
  SingboxDownloadStatus snapshot;
  {
    auto guard = lock_download_status(reporter.state->singboxDownload);
    // Progress is only informative, so a poisoned lock drops this report and the download goes on.
    if (!guard) return;
    auto& current = **guard;
    // Only the counts change here; the downloading flag belongs to set_download_active().
    current.downloaded_bytes = downloaded;
    current.total_bytes = reporter.expected_size;
    snapshot = current;
  }
  (void)reporter.state->links().emit(kSingboxDownloadStatusEvent, download_status_payload(snapshot));
}

json download_status_payload(const SingboxDownloadStatus& snapshot) {
  return json{{"isDownloading", snapshot.downloading},
              {"downloadedBytes", snapshot.downloaded_bytes},
              {"totalBytes", snapshot.total_bytes},
              {"ts", core::now_unix_ms()}};
}

// Unlike ensure_singbox_binary(), this reads the configuration first, because it needs the
// configured digest even when an executable is already installed. It returns nothing, so failures
// go to the log and an older executable stays usable if the download or its check fails.
void prefetch_singbox_binary(state::BridgeState& state) {
  const http::Client& client = http::get_external_client();
  auto config = runtime_config::runtime_app_config(state);
  if (!config) {
    log::warn(startup_log_target(), "[app] Failed to refresh sing-box binary on startup: {}",
              core::debug_string(config.error()));
    return;
  }
  const auto key = singbox_platform_key();
  if (!key) return;
  auto entry = config->singboxBinaries.find(*key);
  if (entry == config->singboxBinaries.end()) return;
  auto path = singbox_binary_path(*key);
  if (!path) {
    log::warn(startup_log_target(), "[app] Failed to refresh sing-box binary on startup: {}",
              core::debug_string(path.error()));
    return;
  }
  // The cheap file test comes first, so a missing executable is not opened for hashing. A file
  // with the right digest but no execute bit is installed again.
  if (is_executable_file(*path) && file_matches_sha256(*path, entry->second.sha256)) return;
  auto installed = download_and_install_binary(state, client, entry->second, *path);
  if (!installed) {
    log::warn(startup_log_target(), "[app] Failed to refresh sing-box binary on startup: {}",
              core::debug_string(installed.error()));
  }
}

}  // namespace taloma::singbox
