/*
 * Keeps one template file per region, checked against the SHA-256 values in the runtime
 * configuration. prefetch_singbox_templates compares the files on disk and calls
 * ensure_singbox_templates only if one does not match. That function takes the folder's install
 * lock and runs install_region_template for the regions in parallel. An install downloads into
 * memory, writes a temporary file beside the target and swaps it in by renaming. Regions succeed
 * or fail independently, so an error can be returned although other templates were replaced.
 */
#include "singbox/template_download.hpp"

#include <optional>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "rt/scheduler.hpp"
#include "rt/task.hpp"
#include "runtime_config/runtime_config.hpp"
#include "singbox/download.hpp"
#include "singbox/engine_files.hpp"

namespace taloma::singbox {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kFailedCode = "SINGBOX_TEMPLATE_DOWNLOAD_FAILED";

core::AppError file_error(std::string_view message, const fs::path& path, const std::string& reason) {
  return core::make_app_error(kFailedCode, message, json{{"path", path.string()}, {"reason", reason}});
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

bool exists_quietly(const fs::path& path) {
  std::error_code ignored;
  // Links are not followed, so a dangling symbolic link counts as existing and is moved aside like
  // a file. A status that cannot be read counts as absent.
  return fs::exists(fs::symlink_status(path, ignored));
}

std::string log_target() { return log::module_target("runtime_config"); }

void warn_refresh_failed(const core::AppError& error) {
  log::warn(log_target(), "[app] Failed to refresh sing-box templates on startup: {}", core::debug_string(error));
}

}  // namespace

core::Status install_region_template(const fs::path& dir, selection::UsageRegion region,
                                     const runtime_config::SingboxTemplateEntry& entry, const http::Client& client,
                                     std::chrono::milliseconds timeout) {
  const fs::path target = dir / region_template_file_name(region);
  // "russia.json" gives "russia.download" and "russia.backup". Both sit in the target's folder, so
  // the renames stay within one directory, and the names differ by region, so parallel installs do
  // not collide.
  const fs::path temp = fs::path(target).replace_extension("download");
  const fs::path backup = fs::path(target).replace_extension("backup");
  remove_quietly(temp);
  remove_quietly(backup);

  DownloadRequest request;
  request.timeout = timeout;
  request.client = &client;
  request.url = entry.url;
  request.expected_sha256 = entry.sha256;
  request.codes = &kTemplateDownloadErrors;
  request.max_body_bytes = kMaxTemplateBodyBytes;

  // The inner function lets a step return early while the clean-up after it still runs for each
  // outcome.
  auto outcome = [&]() -> core::Status {
    auto body = download_verified_file(request);
    if (!body) return std::unexpected(std::move(body.error()));
    if (auto reason = detail::write_file_bytes(temp, *body)) {
      return std::unexpected(file_error("Failed to write downloaded sing-box template file", temp, *reason));
    }
    std::error_code ec;
    bool backed_up = false;
    if (exists_quietly(target)) {
      // The old file is moved aside rather than deleted, so it can be put back if the second
      // rename fails.
      fs::rename(target, backup, ec);
      if (ec) return std::unexpected(file_error("Failed to backup existing sing-box template file", target, ec.message()));
      backed_up = true;
    }
    fs::rename(temp, target, ec);
    if (ec) {
      if (backed_up) {
        std::error_code ignored;
        fs::rename(backup, target, ignored);
      }
      return std::unexpected(file_error("Failed to install sing-box template file", target, ec.message()));
    }
    return {};
  }();

  if (outcome) {
    remove_quietly(backup);
    return outcome;
  }
  remove_quietly(temp);
  // The target can be missing with a backup present when the rename back above failed; this tries
  // it once more.
  if (!exists_quietly(target) && exists_quietly(backup)) {
    std::error_code ignored;
    fs::rename(backup, target, ignored);
  }
  remove_quietly(backup);
  return outcome;
}

core::Status ensure_singbox_templates(state::BridgeState& state, const http::Client& client,
                                      std::chrono::milliseconds timeout) {
  auto config = runtime_config::runtime_app_config(state);
  if (!config) return std::unexpected(config.error());
  auto dir = template_dir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected(file_error("Failed to prepare sing-box template directory", *dir, ec.message()));

  // Entries are looked up before the lock and the downloads, so a region without one fails before
  // a template is touched. The pointers lead into the map inside `config`, which has to outlive
  // the workers.
  std::vector<const runtime_config::SingboxTemplateEntry*> entries;
  for (const auto region : kTemplateRegions) {
    const std::string key(selection::usage_region_text(region));
    auto found = config->singboxTemplates.find(key);
    if (found == config->singboxTemplates.end()) {
      return core::app_error("SINGBOX_TEMPLATE_CONFIG_MISSING", "sing-box template is not configured for this region",
                             json{{"region", key}});
    }
    entries.push_back(&found->second);
  }

  // Two calls would work on the same files; the second waits for the first.
  auto lock = detail::install_lock(*dir);
  // Trying first shows whether another install held the lock, which decides about the check below.
  auto guard = lock->try_lock();
  const bool waited = !guard;
  if (!guard) guard = lock->lock();
  if (!guard) {
    return std::unexpected(file_error("Failed to download sing-box template file", *dir,
                                      "stopped while another install of the templates was running"));
  }
  if (waited) {
    // The previous holder may have just installed these very files, so matching hashes save the
    // downloads. A call that did not have to wait downloads without this check.
    bool all_match = true;
    for (std::size_t i = 0; i < kTemplateRegions.size() && all_match; ++i) {
      all_match = file_matches_sha256(*dir / region_template_file_name(kTemplateRegions[i]), entries[i]->sha256);
    }
    if (all_match) return {};
  }

  // All four transfers are in flight together and each runs to its end; they stop with this task.
  std::vector<core::Status> results(kTemplateRegions.size());
  std::vector<std::thread> workers;
  // Taken on the calling thread, since the stop token belongs to this task and the new threads
  // have to be given it.
  const std::stop_token stop = rt::current_stop_token();
  for (std::size_t i = 1; i < kTemplateRegions.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. The other captures are
    // references, which hold because the workers are joined before the function returns.
    workers.emplace_back([&, i] {
      rt::with_stop_token(stop, [&] {
        results[i] = install_region_template(*dir, kTemplateRegions[i], *entries[i], client, timeout);
      });
    });
  }
  // The first region uses the calling thread, so four regions need only three workers.
  results[0] = install_region_template(*dir, kTemplateRegions[0], *entries[0], client, timeout);
  {
    rt::WaitScope waiting;
    for (auto& worker : workers) worker.join();
  }

  // Read after the joins, when the workers have finished writing. If regions 1 and 3 failed, the
  // error of region 1 is returned and the other is dropped.
  for (auto& result : results) {
    if (!result) return result;
  }
  return {};
}

// Has no result to hand back: a failure ends as a warning in the log and the caller goes on.
void prefetch_singbox_templates(state::BridgeState& state) {
  const http::Client& client = http::get_external_client();
  auto config = runtime_config::runtime_app_config(state);
  if (!config) {
    warn_refresh_failed(config.error());
    return;
  }
  bool all_match = true;
  for (const auto region : kTemplateRegions) {
    auto entry = config->singboxTemplates.find(std::string(selection::usage_region_text(region)));
    if (entry == config->singboxTemplates.end()) {
      // A missing entry is treated like a mismatch, so ensure_singbox_templates meets it again and
      // supplies the error that is logged.
      all_match = false;
      break;
    }
    auto path = region_template_path(region_template_file_name(region));
    if (!path) {
      warn_refresh_failed(path.error());
      return;
    }
    if (!file_matches_sha256(*path, entry->second.sha256)) {
      all_match = false;
      break;
    }
  }
  if (all_match) return;
  if (auto installed = ensure_singbox_templates(state, client); !installed) warn_refresh_failed(installed.error());
}

}  // namespace taloma::singbox
