#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "store/documents.hpp"
#include "store/kv_store.hpp"

namespace taloma::store {

// Tasks: each copies its arguments into a job and waits for it on the blocking pool. The job
// shares ownership of the cache, so it may outlive a caller that stopped waiting.
using StoreCacheHandle = std::shared_ptr<StoreCache>;

core::Result<std::optional<nlohmann::json>> load_login_cache_task(StoreCacheHandle cache);
core::Status clear_login_cache_task(StoreCacheHandle cache);
core::Result<std::optional<std::string>> load_saved_password_task(StoreCacheHandle cache);
core::Result<std::optional<std::string>> load_saved_credentials_task(StoreCacheHandle cache);
core::Status save_login_task(StoreCacheHandle cache, std::string email, std::string password,
                             nlohmann::json session);
core::Status save_login_identity_task(StoreCacheHandle cache, std::string email);
core::Status forget_login_identity_task(StoreCacheHandle cache);
core::Status forget_saved_password_task(StoreCacheHandle cache);
core::Result<AnnouncementCounts> load_announcement_counts_task(StoreCacheHandle cache);
core::Result<std::uint64_t> mark_announcement_shown_task(StoreCacheHandle cache, std::string id);
core::Status save_remote_config_cache_task(nlohmann::json document);
core::Result<std::vector<std::string>> load_secret_history_task(StoreCacheHandle cache);

}  // namespace taloma::store
