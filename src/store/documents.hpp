#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "store/kv_store.hpp"

namespace taloma::store {

inline constexpr std::string_view kLoginCacheFile = "login-cache.json";
inline constexpr std::string_view kRemoteAppConfigCacheFile = "remote-app-config-cache.json";
inline constexpr std::size_t kControlApiSecretHistoryMax = 4;
// Longest remembered login e-mail: no mail system delivers to a longer address.
inline constexpr std::size_t kLoginEmailMaxBytes = 254;
// Longest trimmed announcement id that is counted: ids are kept for ever.
inline constexpr std::size_t kAnnouncementIdMaxBytes = 256;

using AnnouncementCounts = std::map<std::string, std::uint64_t>;

// Sealed single-document files (not cached: each read opens the file).
// Nullopt when the file does not exist.
core::Result<std::optional<nlohmann::json>> read_sealed_json_file(const std::filesystem::path& path,
                                                                  std::string_view read_code,
                                                                  std::string_view invalid_code);
// A document its reader would refuse (over 16 MiB of text, deeper than 256 levels) fails with
// `write_code` "Failed to encode JSON file" and leaves the file as it was.
core::Status write_sealed_json_file(const std::filesystem::path& path, const nlohmann::json& value,
                                    std::string_view write_code);
// "remote-app-config-cache.json", write code REMOTE_APP_CONFIG_WRITE_FAILED.
core::Status save_remote_app_config_cache(const nlohmann::json& document);

// The login cache is valid only while a password is remembered: without one it is deleted here.
core::Result<std::optional<nlohmann::json>> read_login_cache(StoreCache& cache);
core::Status clear_login_cache(StoreCache& cache);
// The trimmed "email" of the session's "user" object.
std::optional<std::string> login_cache_email(const nlohmann::json& session);

// The remembered password exactly as it was saved; an empty or blank value counts as absent.
// An entry that is not JSON is logged (position and kind only) and removed.
core::Result<std::optional<std::string>> load_saved_password(StoreCache& cache);
core::Status save_login_identity(StoreCache& cache, std::string_view email);
core::Result<std::optional<std::string>> load_login_identity(StoreCache& cache);

core::Result<AnnouncementCounts> load_announcement_counts(StoreCache& cache);
core::Result<std::vector<std::string>> load_control_api_secret_history(StoreCache& cache);

// Blocking jobs: each runs one operation on the blocking pool through its task (store_tasks.hpp).
core::Status save_login_identity_job(StoreCache& cache, const std::string& email);
core::Status forget_login_identity_job(StoreCache& cache);
core::Result<std::optional<std::string>> load_login_identity_job(StoreCache& cache);
core::Result<std::optional<nlohmann::json>> load_login_cache_job(StoreCache& cache);
core::Status clear_login_cache_job(StoreCache& cache);
core::Result<std::optional<std::string>> load_saved_password_job(StoreCache& cache);
core::Status forget_saved_password_job(StoreCache& cache);
// Not a transaction: a failure leaves the earlier steps done.
core::Status save_login_job(StoreCache& cache, const std::string& email, const std::string& password,
                            const nlohmann::json& session);
// The remembered e-mail of a stored login (none while no password is remembered).
core::Result<std::optional<std::string>> load_saved_credentials_job(StoreCache& cache);
core::Status save_remote_config_cache_job(const nlohmann::json& document);
// The new count. Read, increment and write run under the store file's lock, so concurrent marks
// all count. VALIDATION_ERROR for an id that is blank or longer than kAnnouncementIdMaxBytes
// once trimmed.
core::Result<std::uint64_t> mark_announcement_shown_job(StoreCache& cache, const std::string& id);
core::Result<AnnouncementCounts> load_announcement_counts_job(StoreCache& cache);
core::Result<std::vector<std::string>> load_secret_history_job(StoreCache& cache);

}  // namespace taloma::store
