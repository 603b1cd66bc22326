#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "rt/poisonable.hpp"

namespace taloma::store {

// The constant descriptor of one store file.
struct StoreSpec {
  std::string_view file_name;   // relative to the application data folder
  std::string_view read_code;   // failures to read or parse the file
  std::string_view write_code;  // failures to encode or write it
  std::string_view kind;        // fills "Failed to encode {} value"
};

inline constexpr StoreSpec SECURE_STORE{"secure-store.json", "APP_STORE_READ_FAILED", "APP_STORE_WRITE_FAILED",
                                        "store"};
inline constexpr StoreSpec CREDENTIAL_STORE{"credential-store.json", "CREDENTIAL_STORE_READ_FAILED",
                                            "CREDENTIAL_STORE_WRITE_FAILED", "credential"};

// Every key that exists in either store.
inline constexpr std::string_view kUserSettingsKey = "user.settings";
inline constexpr std::string_view kUserSelectionKey = "user.selection";
inline constexpr std::string_view kLoginIdentityKey = "auth.login.identity";
inline constexpr std::string_view kControlApiSecretHistoryKey = "runtime.controlApiSecretHistory";
inline constexpr std::string_view kClientAnnouncementCountsKey = "app.clientAnnouncementCounts";
inline constexpr std::string_view kLoginPasswordKey = "auth.login.password";  // credential store
// Legacy keys of the secure store: never written, only removed.
inline constexpr std::string_view kLegacyLoginCacheKey = "auth.login.cache";
inline constexpr std::string_view kLegacySessionKey = "auth.session";
inline constexpr std::string_view kLegacyCredentialsKey = "auth.credentials";

// Store key -> compact JSON text of its value, in byte order of the keys.
using StoreValueMap = std::map<std::string, std::string>;

// One per store file. The map is absent until the file has been read or written by this process;
// from then on it is the last state known to be on disk.
struct StoreCacheEntry {
  rt::Poisonable<std::optional<StoreValueMap>> values;
};

// Store file full path -> its shared entry. Entries are created on first use and never removed.
// Owned by the shared application state; its label in lock errors is "storeCache".
struct StoreCache {
  rt::Poisonable<std::map<std::string, std::shared_ptr<StoreCacheEntry>>> entries;
};

inline constexpr std::string_view kStoreCacheLabel = "storeCache";

// Lock order of store work: selection -> one entry -> the store key. The cache's own lock is
// held only to find an entry, never together with an entry lock.
core::Result<std::shared_ptr<StoreCacheEntry>> store_cache_entry(StoreCache& cache, const std::string& path);

core::Result<StoreValueMap> read_store_values(const std::filesystem::path& path, std::string_view read_code);
core::Status write_store_values(const std::filesystem::path& path, const StoreValueMap& values,
                                std::string_view write_code);

// An independent copy of the store's map (read from disk on first use).
core::Result<StoreValueMap> load_store_snapshot(StoreCache& cache, const StoreSpec& spec);
// Secure store only; nullopt when the key is absent.
core::Result<std::optional<nlohmann::json>> store_get_json(StoreCache& cache, std::string_view key);
// A value, or a whole file, that its reader would refuse (over 16 MiB of text, deeper than 256
// levels) fails with the store's write code and leaves file and cache as they were.
core::Status store_set_json(StoreCache& cache, const StoreSpec& spec, std::string_view key,
                            const nlohmann::json& value);
// The new value of a key from its current one (none when absent); none, or a failure, writes nothing.
using StoreValueUpdate =
    std::function<core::Result<std::optional<nlohmann::json>>(std::optional<nlohmann::json> current)>;
// Read, change and write one key under the store file's lock, so concurrent updates of the key
// all land. `update` runs with that lock held and must take no other store lock.
core::Status store_update_json(StoreCache& cache, const StoreSpec& spec, std::string_view key,
                               const StoreValueUpdate& update);
core::Status store_remove_keys(StoreCache& cache, const StoreSpec& spec, const std::vector<std::string_view>& keys);

// Removes a single file; a missing file counts as removed. Never used for the store files.
core::Status delete_file_if_exists(const std::filesystem::path& path, std::string_view code, std::string_view message);

}  // namespace taloma::store
