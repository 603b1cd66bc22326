/*
 * Drives the store's task functions against real files under data_dir() and checks what each hands
 * back. The tasks that take a cache share the fixture's single StoreCache, so a value saved by one
 * call is what a later call in the same test must see. Loads of optional data answer in two
 * layers: the outer one says whether the job worked, the inner one whether a value exists. Some
 * checks go past the tasks and look at the files themselves.
 */
#include "store/store_tasks.hpp"

#include <gtest/gtest.h>

#include "crypto/sealed_file.hpp"
#include "crypto/temp_home.hpp"

namespace taloma::store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class StoreTasksTest : public testing::TempHomeTest {
 protected:
  // GoogleTest builds a new fixture object per test, so no cached value leaks from one test into
  // the next.
  StoreCacheHandle cache = std::make_shared<StoreCache>();
};

TEST_F(StoreTasksTest, LoginLifecycleThroughTasks) {
  const json session = {{"user", {{"email", "u@example.com"}}}};
  // Nothing saved yet is a success with an empty inner value, not an error; the arrow reaches that
  // inner optional.
  EXPECT_FALSE(load_saved_credentials_task(cache)->has_value());
  ASSERT_TRUE(save_login_task(cache, "u@example.com", " pw ", session).has_value());
  // The blanks around the password must survive, as trimming them would change the secret.
  EXPECT_EQ(**load_saved_password_task(cache), " pw ");
  EXPECT_EQ(**load_saved_credentials_task(cache), "u@example.com");
  EXPECT_EQ(**load_login_cache_task(cache), session);

  ASSERT_TRUE(forget_login_identity_task(cache).has_value());
  ASSERT_TRUE(save_login_identity_task(cache, "v@example.com").has_value());
  EXPECT_EQ(**load_saved_credentials_task(cache), "v@example.com");

  ASSERT_TRUE(forget_saved_password_task(cache).has_value());
  ASSERT_TRUE(clear_login_cache_task(cache).has_value());
  EXPECT_FALSE(load_login_cache_task(cache)->has_value());
  // Clearing has to remove the file too, or a later run could load the old session from disk.
  EXPECT_FALSE(fs::exists(data_dir() / "login-cache.json"));
}

TEST_F(StoreTasksTest, CountsHistoryAndConfigCacheThroughTasks) {
  // The returned count already includes this call: 1, then 2 for the same id.
  EXPECT_EQ(*mark_announcement_shown_task(cache, "a"), 1u);
  EXPECT_EQ(*mark_announcement_shown_task(cache, "a"), 2u);
  EXPECT_EQ(*load_announcement_counts_task(cache), (AnnouncementCounts{{"a", 2}}));
  EXPECT_EQ(mark_announcement_shown_task(cache, " ").error().code, "VALIDATION_ERROR");

  ASSERT_TRUE(store_set_json(*cache, SECURE_STORE, kControlApiSecretHistoryKey, json::array({"s1", "s2"})));
  EXPECT_EQ(*load_secret_history_task(cache), (std::vector<std::string>{"s1", "s2"}));

  // This save takes no cache, so the check reads the sealed file back instead.
  ASSERT_TRUE(save_remote_config_cache_task(json{{"k", "v"}}).has_value());
  auto doc = read_sealed_json_file(data_dir() / "remote-app-config-cache.json", "R", "I");
  EXPECT_EQ(**doc, (json{{"k", "v"}}));
}

TEST_F(StoreTasksTest, JobErrorsPassThroughUnchanged) {
  // A value text that is not JSON: the job's own error reaches the caller, not a wrapper.
  ASSERT_TRUE(crypto::seal_and_write_file(data_dir() / "secure-store.json",
                                          core::as_bytes(R"({"app.clientAnnouncementCounts":"{"})"),
                                          "APP_STORE_WRITE_FAILED"));
  // The planted document parses, but its value is the one-character text "{", so the failure comes
  // from the second parse, that of the value.
  auto r = load_announcement_counts_task(cache);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "APP_STORE_INVALID_JSON");
  EXPECT_EQ(r.error().message, "Store value JSON is invalid");
}

}  // namespace
}  // namespace taloma::store
