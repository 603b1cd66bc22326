/*
 * Wraps the blocking store jobs so that each runs through rt::run_store_task and its result or
 * error comes back to the caller unchanged in type. The closures capture the cache handle and the
 * arguments by value, so a job refers to nothing on the caller's stack. The wrappers hold no state
 * and take no locks; checks, ordering and locking belong to the jobs they call.
 */
#include "store/store_tasks.hpp"

#include "rt/store_task.hpp"

namespace taloma::store {

using nlohmann::json;

core::Result<std::optional<json>> load_login_cache_task(StoreCacheHandle cache) {
  // Capturing the handle by copy adds an owner, which keeps the cache alive until the closure is
  // destroyed.
  return rt::run_store_task<std::optional<json>>([cache] { return load_login_cache_job(*cache); });
}

core::Status clear_login_cache_task(StoreCacheHandle cache) {
  return rt::run_store_task<void>([cache] { return clear_login_cache_job(*cache); });
}

core::Result<std::optional<std::string>> load_saved_password_task(StoreCacheHandle cache) {
  return rt::run_store_task<std::optional<std::string>>([cache] { return load_saved_password_job(*cache); });
}

core::Result<std::optional<std::string>> load_saved_credentials_task(StoreCacheHandle cache) {
  return rt::run_store_task<std::optional<std::string>>([cache] { return load_saved_credentials_job(*cache); });
}

core::Status save_login_task(StoreCacheHandle cache, std::string email, std::string password, json session) {
  // The strings and the session are moved into the closure, so the password is not copied again
  // here. The job takes them by const reference, and they live as long as the closure does.
  return rt::run_store_task<void>([cache, email = std::move(email), password = std::move(password),
                                   session = std::move(session)] {
    return save_login_job(*cache, email, password, session);
  });
}

core::Status save_login_identity_task(StoreCacheHandle cache, std::string email) {
  return rt::run_store_task<void>(
      [cache, email = std::move(email)] { return save_login_identity_job(*cache, email); });
}

core::Status forget_login_identity_task(StoreCacheHandle cache) {
  return rt::run_store_task<void>([cache] { return forget_login_identity_job(*cache); });
}

core::Status forget_saved_password_task(StoreCacheHandle cache) {
  return rt::run_store_task<void>([cache] { return forget_saved_password_job(*cache); });
}

core::Result<AnnouncementCounts> load_announcement_counts_task(StoreCacheHandle cache) {
  return rt::run_store_task<AnnouncementCounts>([cache] { return load_announcement_counts_job(*cache); });
}

core::Result<std::uint64_t> mark_announcement_shown_task(StoreCacheHandle cache, std::string id) {
  return rt::run_store_task<std::uint64_t>(
      [cache, id = std::move(id)] { return mark_announcement_shown_job(*cache, id); });
}

core::Status save_remote_config_cache_task(json document) {
  // The one task without a cache handle: its job takes only the document.
  return rt::run_store_task<void>(
      [document = std::move(document)] { return save_remote_config_cache_job(document); });
}

core::Result<std::vector<std::string>> load_secret_history_task(StoreCacheHandle cache) {
  return rt::run_store_task<std::vector<std::string>>([cache] { return load_secret_history_job(*cache); });
}

}  // namespace taloma::store
