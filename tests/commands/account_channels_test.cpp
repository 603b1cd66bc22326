/*
 * Calls the account and product channels by name and checks the JSON or error that comes back,
 * with a fake account service behind them and a temporary home for their files. A test gives the
 * service an answer for an action, makes the call and compares the result. Calls in one test share
 * a bridge state and a home, so their order matters: the session views have something to show only
 * between a login and a logout. Calls also feed a log capture and a tray-refresh count, which show
 * side effects the replies do not carry.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "auth/hooks.hpp"
#include "commands/dispatcher.hpp"
#include "commands/ipc_invoke.hpp"
#include "core/environment.hpp"
#include "core/log.hpp"
#include "crypto/temp_home.hpp"
#include "store/documents.hpp"
#include "store/store_tasks.hpp"
#include "support/fake_account.hpp"
#include "support/fake_app_links.hpp"

namespace taloma::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kPassword = "chan-s3cret";

class AccountChannels : public testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    // Copied before the rest of the setup runs, so that TearDown can put the process-wide
    // environment back for the tests that follow.
    saved_env_ = std::make_shared<core::Environment>(core::environment());
    test::trust_test_ca();
    service.install(*state);
    // The hook and refreshes() take the same mutex, so a refresh may be scheduled from a thread
    // other than the one running the test.
    links->on_schedule_tray_refresh = [this]() -> core::Status {
      std::lock_guard lock(mutex);
      ++tray_refreshes;
      return {};
    };
  }
  void TearDown() override {
    // Checked after every test of the fixture: whatever a channel logs, on success or failure, the
    // password text must not be in it.
    EXPECT_FALSE(logs.any_text_contains(kPassword));
    core::set_environment(saved_env_);
    TempHomeTest::TearDown();
  }
  // Returns the bare result, without the ok/data/error envelope that ipc_invoke adds. A call
  // without a payload sends null.
  core::Result<json> call(const std::string& channel, const json& payload = nullptr) {
    return dispatch_ipc(app, window, *state, channel, payload);
  }
  int refreshes() {
    std::lock_guard lock(mutex);
    return tray_refreshes;
  }

  log::CaptureSink logs;
  test::FakeAccountService service;
  // Declared before state, whose initialiser takes it; members are built in the order of their
  // declaration.
  std::shared_ptr<test::FakeAppLinks> links = std::make_shared<test::FakeAppLinks>();
  std::shared_ptr<state::BridgeState> state = std::make_shared<state::BridgeState>(http::Client{}, links);
  store::StoreCacheHandle cache{state, &state->storeCache};
  shell::AppHandle app;
  shell::Window window;
  std::mutex mutex;
  int tray_refreshes = 0;
  std::shared_ptr<const core::Environment> saved_env_;
};

TEST_F(AccountChannels, AllElevenAreRegistered) {
  const auto names = channel_table().names();
  for (const char* name : {"auth:login", "auth:signup", "auth:logout", "auth:getLoginIdentity", "auth:setLoginIdentity",
                           "auth:requestPasswordReset", "auth:getSessionSummary", "auth:getSessionPackages",
                           "auth:refreshSessionSummary", "auth:getAutoAuth", "product:list"}) {
    // Tests presence alone, so other channels may be in the table without failing this.
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
}

TEST_F(AccountChannels, SignInViewsRefreshAndSignOut) {
  service.answer_json("login", {{"result", "success"},
                                {"email", "a@b.c"},
                                {"package", json::array({{{"sid", 1}, {"node", json::array({{{"id", "n"}}})}}})}});
  auto session = call("auth:login", {{"email", "a@b.c"}, {"password", kPassword}});
  ASSERT_TRUE(session.has_value()) << session.error().message;
  // One refresh when the busy flag drops, one more from the channel after a success.
  EXPECT_EQ(refreshes(), 2);

  // Both views are compared with the login reply itself: a view that built its package list or
  // hash differently from login would fail here.
  auto summary = call("auth:getSessionSummary");
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ((*summary)["user"]["email"], "a@b.c");
  EXPECT_EQ((*summary)["packagesHash"], (*session)["packagesHash"]);
  auto packages = call("auth:getSessionPackages");
  ASSERT_TRUE(packages.has_value());
  EXPECT_EQ((*packages)["packages"], (*session)["packages"]);

  auto refreshed = call("auth:refreshSessionSummary", {{"checkRuntimeConfigChange", true}});
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().message;
  // The check was asked for, but the test changed no configuration since the login. A missing
  // member would read as null here and fail, so the flag must really be in the reply.
  EXPECT_EQ((*refreshed)["runtimeConfigChanged"], false);
  EXPECT_EQ(refreshes(), 2);  // the refresh asks for none

  // The string payload shows that logout does not look at its argument. Afterwards the session is
  // gone while the login email stays, and a refresh has nothing to sign in with, so it asks for a
  // new login.
  EXPECT_EQ(*call("auth:logout", "ignored"), (json{{"ok", true}}));
  EXPECT_TRUE(call("auth:getSessionSummary")->is_null());
  EXPECT_EQ(*call("auth:getLoginIdentity"), (json{{"email", "a@b.c"}}));
  EXPECT_EQ(call("auth:refreshSessionSummary").error().code, "AUTH_REAUTH_REQUIRED");
}

TEST_F(AccountChannels, LogoutRemovesTheEngineSessionFiles) {
  const fs::path engine = data_dir() / "sing-box";
  // The files are written by hand, so no login is needed first. Logout takes config.json and the
  // whole cache directory, but has to leave templatejsons alone.
  write_text(engine / "config.json", "{}");
  write_text(engine / "cache" / "runtime-sid-1-other-local-on-off-off-v2.json", "{}");
  write_text(engine / "cache" / "cache.db", "db");
  write_text(engine / "templatejsons" / "other.json", "{}");
  auto reply = ipc_invoke(app, window, *state, IpcInvokeRequest{"auth:logout", nullptr});
  // Compared as text to fix the key order and both ok members: the outer one belongs to the
  // envelope, the inner one is the channel's own data.
  EXPECT_EQ(reply.to_json_text(), R"({"ok":true,"data":{"ok":true},"error":null})");
  EXPECT_FALSE(fs::exists(engine / "cache"));
  EXPECT_FALSE(fs::exists(engine / "config.json"));
  EXPECT_TRUE(fs::exists(engine / "templatejsons" / "other.json"));
}

TEST_F(AccountChannels, ViewsWithoutASavedPasswordDeleteALeftoverCache) {
  // Leaves a session cache on disk with no saved password beside it. The first view must answer
  // null and delete the file as it does so; the second then finds no cache at all.
  ASSERT_TRUE(store::write_sealed_json_file(data_dir() / "login-cache.json", json{{"user", {{"email", "a@b.c"}}}},
                                            "LOGIN_CACHE_WRITE_FAILED"));
  EXPECT_TRUE(call("auth:getSessionPackages")->is_null());
  EXPECT_FALSE(fs::exists(data_dir() / "login-cache.json"));
  EXPECT_TRUE(call("auth:getSessionSummary")->is_null());
}

TEST_F(AccountChannels, LoginIdentity) {
  EXPECT_EQ(*call("auth:getLoginIdentity"), (json{{"email", nullptr}}));
  struct Case {
    json payload;
    json reply;  // null: an error is expected
    const char* message;
  };
  const Case cases[] = {
      {{{"email", "  me@b.c "}}, {{"email", "me@b.c"}}, ""},
      {{{"email", "no-at-sign"}}, {{"email", "no-at-sign"}}, ""},
      {{{"email", "   "}}, nullptr, "email must be a string or null"},
      {{{"email", nullptr}}, {{"email", nullptr}}, ""},
      {json::object(), {{"email", nullptr}}, ""},
  };
  for (const auto& c : cases) {
    auto r = call("auth:setLoginIdentity", c.payload);
    if (c.reply.is_null()) {
      ASSERT_FALSE(r.has_value()) << c.payload.dump();
      EXPECT_EQ(r.error().message, c.message);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.payload.dump() << " " << r.error().message;
    EXPECT_EQ(*r, c.reply);
    // Reads the value back through the other channel, since a correct reply alone would not show
    // that it was stored.
    EXPECT_EQ(*call("auth:getLoginIdentity"), c.reply);
  }
  // A number is refused while the payload is decoded, with a different message from the blank
  // string above. Only the start of the text is compared, which leaves the decoder's own wording
  // open.
  auto number = call("auth:setLoginIdentity", {{"email", 5}});
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error().code, "VALIDATION_ERROR");
  EXPECT_TRUE(number.error().message.starts_with("invalid request payload: ")) << number.error().message;
}

TEST_F(AccountChannels, RemoteOnlyChannels) {
  service.answer_success("getproducts", {{"products", json::array({1})}, {"totalresults", 12.0}});
  // The JSON library compares numbers by value, so the expected 12 matches the service's 12.0
  // whether or not the channel turns it into an integer.
  EXPECT_EQ(*call("product:list", "ignored"), (json{{"products", json::array({1})}, {"totalresults", 12}}));

  service.answer_success("resetpassword");
  EXPECT_EQ(*call("auth:requestPasswordReset", {{"email", "a@b.c"}}), (json{{"ok", true}}));
  EXPECT_EQ(call("auth:requestPasswordReset").error().message, "payload is required");

  service.answer_success("signup", {{"client_id", 9}});
  auto signed_up = call("auth:signup", {{"email", "a@b.c"}, {"password", kPassword}, {"firstName", "A"}, {"lastName", "B"}});
  ASSERT_TRUE(signed_up.has_value());
  // The reply joins the service's client_id, renamed to clientId, with the email from the request.
  EXPECT_EQ(*signed_up, (json{{"clientId", 9}, {"email", "a@b.c"}}));

  // Nobody has logged in during this test; signing up does not open a session, so this call still
  // asks for a login. None of the calls here may refresh the tray either.
  EXPECT_EQ(call("auth:getAutoAuth", {{"openExternal", false}}).error().code, "AUTH_REAUTH_REQUIRED");
  EXPECT_EQ(refreshes(), 0);
}

}  // namespace
}  // namespace taloma::commands
