/*
 * Keeps the login, the saved password, the announcement counts and the remote configuration on
 * disk. The login session and the remote configuration are sealed JSON files of their own; the
 * other values are keys in SECURE_STORE or CREDENTIAL_STORE, reached through the caller's
 * StoreCache. The session depends on the password: read_login_cache deletes it once no usable
 * password is left. Failures come back as errors, while absent data comes back as an empty
 * optional or container. The functions ending in _job either forward to the ones above them or
 * combine several into one operation.
 */
#include "store/documents.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/json_util.hpp"
#include "core/log.hpp"
#include "crypto/app_data.hpp"
#include "crypto/sealed_file.hpp"
#include "store/json_text.hpp"

namespace taloma::store {
namespace {

using nlohmann::json;

// Built on the first call and kept until the program ends, so the returned reference stays valid.
const std::string& store_target() {
  static const std::string t = log::module_target("store");
  return t;
}

core::Result<std::filesystem::path> login_cache_path() { return crypto::app_data_path(kLoginCacheFile); }

// Called both when the identity is saved and when it is loaded, so leftover keys go whichever
// happens first.
core::Status remove_legacy_session_keys(StoreCache& cache) {
  return store_remove_keys(cache, SECURE_STORE, {kLegacySessionKey, kLegacyCredentialsKey});
}

}  // namespace

// Has three outcomes: an error, an empty optional when there is no plaintext to parse, or the
// document. A document that is JSON null still fills the optional, so callers must test the
// optional and not the value.
core::Result<std::optional<json>> read_sealed_json_file(const std::filesystem::path& path, std::string_view read_code,
                                                        std::string_view invalid_code) {
  auto plaintext = crypto::read_and_open_sealed_file(path, read_code, "Failed to read JSON file");
  if (!plaintext) return std::unexpected(plaintext.error());
  // The outer test above was for failure; this one is for the optional inside the result.
  if (!*plaintext) return std::optional<json>{};
  const auto& bytes = **plaintext;
  auto doc = parse_json_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!doc) {
    return core::app_error(invalid_code, "JSON file is invalid",
                           json{{"path", path.string()}, {"reason", doc.error()}});
  }
  return std::optional<json>(std::move(*doc));
}

core::Status write_sealed_json_file(const std::filesystem::path& path, const json& value, std::string_view write_code) {
  auto text = write_json_value_compact(value);
  if (!text) {
    return core::app_error(write_code, "Failed to encode JSON file",
                           json{{"path", path.string()}, {"reason", text.error()}});
  }
  // Like the encoding check above, this runs before anything is written, so a refused document
  // leaves the file on disk as it was.
  if (auto refused = stored_text_refusal(value, *text)) {
    return core::app_error(write_code, "Failed to encode JSON file", json{{"path", path.string()}, {"reason", *refused}});
  }
  return crypto::seal_and_write_file(path, core::as_bytes(*text), write_code);
}

core::Status save_remote_app_config_cache(const json& document) {
  auto path = crypto::app_data_path(kRemoteAppConfigCacheFile);
  if (!path) return std::unexpected(path.error());
  return write_sealed_json_file(*path, document, "REMOTE_APP_CONFIG_WRITE_FAILED");
}

// This read can delete. When load_saved_password finds nothing usable, the session file is cleared
// and the result is empty. When loading the password fails, that error is returned and the session
// file stays.
core::Result<std::optional<json>> read_login_cache(StoreCache& cache) {
  auto password = load_saved_password(cache);
  if (!password) return std::unexpected(password.error());
  if (!*password) {
    if (auto cleared = clear_login_cache(cache); !cleared) return std::unexpected(cleared.error());
    return std::optional<json>{};
  }
  auto path = login_cache_path();
  if (!path) return std::unexpected(path.error());
  return read_sealed_json_file(*path, "APP_STORE_READ_FAILED", "APP_STORE_INVALID_JSON");
}

// The file goes first and the legacy key second; if deleting the file fails, the key is left for a
// later call.
core::Status clear_login_cache(StoreCache& cache) {
  auto path = login_cache_path();
  if (!path) return std::unexpected(path.error());
  if (auto deleted = delete_file_if_exists(*path, "APP_STORE_WRITE_FAILED", "Failed to delete file"); !deleted) {
    return deleted;
  }
  return store_remove_keys(cache, SECURE_STORE, {kLegacyLoginCacheKey});
}

std::optional<std::string> login_cache_email(const json& session) {
  auto user = core::json_get(session, "user");
  if (user == nullptr || !user->is_object()) return std::nullopt;
  return core::json_string(core::json_get(*user, "email"));
}

// A stored entry is JSON text, so the password abc is held with its quotes and has to be parsed.
// Missing, unparsable, non-string and blank entries all give an empty optional; only store
// failures are errors.
core::Result<std::optional<std::string>> load_saved_password(StoreCache& cache) {
  auto values = load_store_snapshot(cache, CREDENTIAL_STORE);
  if (!values) return std::unexpected(values.error());
  auto it = values->find(std::string(kLoginPasswordKey));
  if (it == values->end()) return std::optional<std::string>{};
  auto parsed = parse_json_text(it->second);
  if (!parsed) {
    log::error(store_target(), "[store] Corrupted credential entry for key={}, resetting: {}", kLoginPasswordKey,
               parsed.error());
    // Removing the entry keeps the next load from meeting the same parse error. If the removal
    // fails, the caller gets that error instead of "no password".
    if (auto removed = store_remove_keys(cache, CREDENTIAL_STORE, {kLoginPasswordKey}); !removed) {
      return std::unexpected(removed.error());
    }
    return std::optional<std::string>{};
  }
  // Passwords are saved untrimmed and must come back byte for byte; blank means none.
  if (!parsed->is_string()) return std::optional<std::string>{};
  // get_ref throws on another type, so the is_string test has to come first. The reference points
  // into `parsed`, hence the copy on return.
  const auto& text = parsed->get_ref<const std::string&>();
  // Trimming only decides whether the password is blank: " ab " is returned with both spaces, "
  // " counts as none.
  if (core::trim_unicode(text).empty()) return std::optional<std::string>{};
  return std::optional<std::string>(text);
}

// The legacy keys go first, so a failed removal returns before the new identity is written.
core::Status save_login_identity(StoreCache& cache, std::string_view email) {
  if (auto removed = remove_legacy_session_keys(cache); !removed) return removed;
  return store_set_json(cache, SECURE_STORE, kLoginIdentityKey, json(std::string(email)));
}

core::Result<std::optional<std::string>> load_login_identity(StoreCache& cache) {
  if (auto removed = remove_legacy_session_keys(cache); !removed) return std::unexpected(removed.error());
  auto value = store_get_json(cache, kLoginIdentityKey);
  if (!value) return std::unexpected(value.error());
  // An absent identity is not an error; load_saved_credentials_job relies on this to fall back to
  // the session.
  if (!*value) return std::optional<std::string>{};
  return core::json_string(&**value);
}

// Keys come in byte order; when two keys trim to one id, the later one's count wins.
AnnouncementCounts announcement_counts_of(const std::optional<json>& value) {
  AnnouncementCounts counts;
  if (!value || !value->is_object()) return counts;
  for (const auto& [key, count] : value->items()) {
    // Counts are assigned, not added: {" a": 5, "a": 2} gives a = 2, because the key with the
    // space sorts first and is overwritten.
    counts[std::string(core::trim_unicode(key))] = core::json_u64_lenient(&count, 0);
  }
  return counts;
}

core::Result<AnnouncementCounts> load_announcement_counts(StoreCache& cache) {
  auto value = store_get_json(cache, kClientAnnouncementCountsKey);
  if (!value) return std::unexpected(value.error());
  return announcement_counts_of(*value);
}

core::Result<std::vector<std::string>> load_control_api_secret_history(StoreCache& cache) {
  auto value = store_get_json(cache, kControlApiSecretHistoryKey);
  if (!value) return std::unexpected(value.error());
  std::vector<std::string> history;
  // An absent value or one that is not an array counts as an empty history, not as an error.
  if (!*value || !(*value)->is_array()) return history;
  for (const auto& element : **value) {
    // The limit counts kept entries, not elements read: ["a", "a", "b"] uses two places. Order is
    // preserved, so once the limit is reached it is the later entries that are dropped.
    if (history.size() >= kControlApiSecretHistoryMax) break;
    auto text = core::json_string(&element);
    if (!text || std::find(history.begin(), history.end(), *text) != history.end()) continue;
    history.push_back(std::move(*text));
  }
  return history;
}

core::Status save_login_identity_job(StoreCache& cache, const std::string& email) {
  return save_login_identity(cache, email);
}

// Leaves the password and the session file alone, so load_saved_credentials_job can still find the
// email in the session.
core::Status forget_login_identity_job(StoreCache& cache) {
  return store_remove_keys(cache, SECURE_STORE, {kLoginIdentityKey});
}

core::Result<std::optional<std::string>> load_login_identity_job(StoreCache& cache) {
  return load_login_identity(cache);
}

core::Result<std::optional<json>> load_login_cache_job(StoreCache& cache) { return read_login_cache(cache); }

core::Status clear_login_cache_job(StoreCache& cache) { return clear_login_cache(cache); }

core::Result<std::optional<std::string>> load_saved_password_job(StoreCache& cache) {
  return load_saved_password(cache);
}

// Removes only the password. The session file stays until the next read_login_cache, which finds
// no password and clears it.
core::Status forget_saved_password_job(StoreCache& cache) {
  return store_remove_keys(cache, CREDENTIAL_STORE, {kLoginPasswordKey});
}

// The password is stored before the session because read_login_cache deletes a session that has no
// password beside it. The first failure ends the job, and the steps already done stay written.
core::Status save_login_job(StoreCache& cache, const std::string& email, const std::string& password,
                            const json& session) {
  if (auto r = save_login_identity(cache, email); !r) return r;
  if (auto r = store_set_json(cache, CREDENTIAL_STORE, kLoginPasswordKey, json(password)); !r) return r;
  auto path = login_cache_path();
  if (!path) return std::unexpected(path.error());
  if (auto r = write_sealed_json_file(*path, session, "APP_STORE_WRITE_FAILED"); !r) return r;
  // Comes last so that the legacy copy is dropped only once the new session file has been written.
  return store_remove_keys(cache, SECURE_STORE, {kLegacyLoginCacheKey});
}

// Returns the email, not the password, and only when a usable password exists. The saved identity
// is preferred; without one the email is taken from the session's `user` object.
core::Result<std::optional<std::string>> load_saved_credentials_job(StoreCache& cache) {
  auto password = load_saved_password(cache);
  if (!password) return std::unexpected(password.error());
  if (!*password) return std::optional<std::string>{};
  auto identity = load_login_identity(cache);
  if (!identity) return std::unexpected(identity.error());
  if (*identity) return identity;
  auto session = read_login_cache(cache);
  if (!session) return std::unexpected(session.error());
  if (!*session) return std::optional<std::string>{};
  return login_cache_email(**session);
}

core::Status save_remote_config_cache_job(const json& document) { return save_remote_app_config_cache(document); }

core::Result<std::uint64_t> mark_announcement_shown_job(StoreCache& cache, const std::string& id) {
  std::string trimmed(core::trim_unicode(id));
  if (trimmed.empty()) return core::app_error("VALIDATION_ERROR", "announcement id must be a non-empty string");
  // Every id ever marked is kept, so its length is what bounds the store's growth.
  if (trimmed.size() > kAnnouncementIdMaxBytes) {
    return core::app_error("VALIDATION_ERROR",
                           fmt::format("announcement id must be at most {} bytes", kAnnouncementIdMaxBytes));
  }
  std::uint64_t shown = 0;
  // The callback receives the current value and returns its replacement, so the whole object is
  // rewritten with the other ids' counts carried over.
  auto updated = store_update_json(
      cache, SECURE_STORE, kClientAnnouncementCountsKey, [&](std::optional<json> current) -> core::Result<std::optional<json>> {
        auto counts = announcement_counts_of(current);
        // A new id is created at 0, so its first mark returns 1.
        auto& count = counts[trimmed];
        // Stops at the maximum, where another increment would wrap to 0 and make the announcement
        // look never shown.
        if (count < std::numeric_limits<std::uint64_t>::max()) ++count;
        shown = count;
        json object = json::object();
        for (const auto& [key, value] : counts) {
          // A stored key made only of spaces was trimmed to an empty one above; it is dropped
          // here.
          if (!core::trim_unicode(key).empty()) object[key] = value;
        }
        return std::optional<json>(std::move(object));
      });
  // `shown` counts only past this test, since the callback may have set it before the update
  // failed.
  if (!updated) return std::unexpected(updated.error());
  return shown;
}

core::Result<AnnouncementCounts> load_announcement_counts_job(StoreCache& cache) {
  return load_announcement_counts(cache);
}

core::Result<std::vector<std::string>> load_secret_history_job(StoreCache& cache) {
  return load_control_api_secret_history(cache);
}

}  // namespace taloma::store
