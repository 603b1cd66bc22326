/*
 * Drives the account operations (login, signup, logout, session refresh, auto-auth links, password
 * reset, product list) against a fake account service, inside a temporary home. A test sets the
 * service's answer, calls the operation on a shared BridgeState, then compares the reply, the
 * request headers, the stored documents and the calls made to the application's other parts. Those
 * calls run through FakeAppLinks callbacks into Neighbours, whose event list shows the order of
 * stop, cleanup and tray refresh. Since reading that list empties it, each comparison covers what
 * happened since the last read. The last test checks OperationFlagGuard on its own, without the
 * fixture.
 */
#include "auth/operations.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "auth/hooks.hpp"
#include "auth/operation_flag_guard.hpp"
#include "auth/session.hpp"
#include "auth/views.hpp"
#include "core/environment.hpp"
#include "core/log.hpp"
#include "crypto/sealed_file.hpp"
#include "crypto/temp_home.hpp"
#include "selection/selection.hpp"
#include "store/documents.hpp"
#include "store/store_tasks.hpp"
#include "support/fake_account.hpp"
#include "support/fake_app_links.hpp"
#include "support/hostile_json.hpp"

namespace taloma::auth {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// TearDown searches the captured log for this text, so a test that signs in with it also checks
// that the operations do not log it. The variant with blanks around it contains the same text and
// is covered too.
constexpr const char* kPassword = "s3cret-pass";
// The access token in the auto-auth answer; TearDown searches the log for it as well.
constexpr const char* kToken = "tok-SECRET-123";

// A successful answer with one package, sid 5, holding the given nodes. The e-mail goes in as
// passed, so a test can tell it apart from the one typed at sign-in.
json login_answer(const std::string& email, const json& nodes = json::array({{{"id", "n1"}, {"address", "1.1.1.1"}}})) {
  return {{"result", "success"}, {"email", email}, {"package", json::array({{{"sid", 5}, {"node", nodes}}})}};
}

// Records what the neighbours were asked to do, in order.
struct Neighbours {
  // Guards the event list, because one test runs a sign-in on a second thread and the callbacks
  // then run there. The fields below are used without it, so read them once the operation has
  // returned.
  std::mutex mutex;
  std::vector<std::string> events;
  // Flag and lock are free again when an operation returns, so their state has to be sampled from
  // inside the stop callback. taken() does not reset the samples; the next stop overwrites them.
  bool busy_during_stop = false;
  bool locked_during_stop = false;
  // What engine_files_left() said when the stop was called. Files present here but gone afterwards
  // show that the stop came before the removal.
  std::string engine_files_at_stop;
  // When set, the stop is still recorded but returns this error. It stays in force for later stops
  // until a test resets it.
  std::optional<core::AppError> stop_error;

  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  // Hands over the events and leaves the list empty, so the next call returns just the newer ones.
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
};

// The common ground for the account tests: a temporary home, the fake service, a BridgeState wired
// to recording callbacks, and a shell script in place of the program that opens links.
class AccountOperations : public testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    // Saved before the test CA and the fake opener are set up, so that TearDown puts back the
    // environment as it was ahead of both.
    saved_env_ = std::make_shared<core::Environment>(core::environment());
    test::trust_test_ca();
    auto env = std::make_shared<core::Environment>(core::environment());
    opener_log_ = home_ / "opener.log";
    env->open_program = (home_ / "fake-open").string();
    core::set_environment(env);
    // write_opener() takes the script's path from the current environment, so this has to follow
    // set_environment(); earlier it would write to the previous opener's path.
    write_opener(0);
    service.install(*state);

    links->on_stop_vpn = [this](state::BridgeState& s) -> core::Status {
      // The samples are taken before the error check, so a stop that is told to fail records them
      // as well.
      neighbours.busy_during_stop = s.vpnOperationInProgress.load();
      neighbours.locked_during_stop = s.vpnOperationLock.is_locked();
      neighbours.engine_files_at_stop = engine_files_left();
      neighbours.add("stop");
      if (neighbours.stop_error) return std::unexpected(*neighbours.stop_error);
      return {};
    };
    links->on_cancel_pause_and_refresh_tray = [this](state::BridgeState&) { neighbours.add("cancel-pause"); };
    links->on_schedule_tray_refresh = [this]() -> core::Status {
      neighbours.add("tray-refresh");
      return {};
    };
  }
  void TearDown() override {
    // Secrets never reach a log record.
    EXPECT_FALSE(logs.any_text_contains(kPassword));
    EXPECT_FALSE(logs.any_text_contains(kToken));
    // Undoes this class's change first and then lets the base class tear down, the reverse of the
    // order in SetUp.
    core::set_environment(saved_env_);
    TempHomeTest::TearDown();
  }

  // Writes a script that appends each of its arguments as a line to the opener log and exits with
  // the given code. Calling it again replaces the script but leaves the log alone, so arguments
  // pile up until a test removes the log. The log's path sits in single quotes and must not
  // contain one itself.
  void write_opener(int exit_code) {
    const fs::path script = core::environment().open_program;
    std::ofstream out(script, std::ios::trunc);
    out << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << opener_log_.string() << "'; done\nexit "
        << exit_code << "\n";
    // The file has to be closed before the script is started: the text must be flushed, and Linux
    // refuses to execute a file that is still open for writing.
    out.close();
    ::chmod(script.c_str(), 0755);
  }
  // One entry per argument, oldest first. If the opener has not run there is no log, the stream
  // fails to open, and the result is empty.
  std::vector<std::string> opener_args() const {
    std::vector<std::string> out;
    std::ifstream in(opener_log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Passes both texts on as given, so tests can check what login() itself does with surrounding
  // blanks.
  core::Result<json> sign_in(const std::string& email, const std::string& password = kPassword) {
    return login(state, json{{"email", email}, {"password", password}});
  }
  // Signs in for real instead of writing the store by hand, then drops the events and requests
  // this caused, so a test starts counting at zero. The failing ASSERT leaves this helper, not the
  // calling test.
  void seed_login(const std::string& email, const json& nodes = json::array({{{"id", "n1"}, {"address", "1.1.1.1"}}})) {
    service.answer_json("login", login_answer(email, nodes));
    ASSERT_TRUE(sign_in(email).has_value());
    neighbours.taken();
    service.clear_requests();
  }
  // The read itself must succeed, as the Result is dereferenced without a check; a test that
  // expects an unreadable cache calls the task directly. An empty optional means no session is
  // stored.
  std::optional<json> cached_session() { return *store::load_login_cache_task(cache); }

  fs::path engine_dir() const { return data_dir() / "sing-box"; }
  // The engine's session files: the running configuration and the cache folder.
  void seed_engine_files() {
    write_text(engine_dir() / "config.json", "{}");
    write_text(engine_dir() / "cache" / "cache.db", "db");
  }
  // Sums up the two paths in one word so that a failed comparison shows which one is left. When a
  // plain file stands in place of the engine folder, neither path exists and the answer is "none".
  std::string engine_files_left() const {
    const bool config = fs::exists(engine_dir() / "config.json");
    const bool cache_dir = fs::exists(engine_dir() / "cache");
    if (config && cache_dir) return "config+cache";
    if (config) return "config";
    return cache_dir ? "cache" : "none";
  }
  // A file in place of the engine folder makes every removal below it fail.
  void block_engine_files() {
    // The folder may or may not be there yet, so the error code is ignored. The later failures
    // come from the shape of the path and not from permissions, so they also occur when the tests
    // run as root.
    std::error_code ec;
    fs::remove_all(engine_dir(), ec);
    write_text(engine_dir(), "not a folder");
  }

  // Declared ahead of the service and the state, so it is built before them and still exists while
  // they are destroyed.
  log::CaptureSink logs;
  test::FakeAccountService service;
  // The order of these three members matters: state is built from links, and cache points into
  // state. The callbacks set in SetUp also capture the fixture, so they must not run after it is
  // gone.
  std::shared_ptr<test::FakeAppLinks> links = std::make_shared<test::FakeAppLinks>();
  std::shared_ptr<state::BridgeState> state = std::make_shared<state::BridgeState>(http::Client{}, links);
  store::StoreCacheHandle cache{state, &state->storeCache};
  Neighbours neighbours;
  fs::path opener_log_;
  std::shared_ptr<const core::Environment> saved_env_;
};

TEST_F(AccountOperations, LoginStoresTheSessionAndCredentials) {
  seed_engine_files();
  service.answer_json("login", login_answer("a@b.c"));
  // The blanks show that the two fields are treated differently: the e-mail is trimmed before it
  // is sent and stored, while the password is stored exactly as typed.
  auto session = sign_in("  a@b.c  ", "  s3cret-pass  ");
  ASSERT_TRUE(session.has_value()) << session.error().message;
  EXPECT_EQ(*session, *normalize_login_response(login_answer("a@b.c")));

  auto seen = service.requests_for("login");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("X-User-Email"), "a@b.c");
  // HTTP drops the blanks around a header value on the wire; the request itself keeps them.
  EXPECT_EQ(seen[0].header("X-User-Password"), kPassword);

  // The first star takes the value out of the Result, the second out of the optional that is empty
  // when nothing is stored.
  EXPECT_EQ(**store::load_saved_credentials_task(cache), "a@b.c");
  EXPECT_EQ(**store::load_saved_password_task(cache), "  s3cret-pass  ");
  EXPECT_EQ(cached_session(), *session);
  // The answer holds one package, so the tray's list must hold one after the login.
  EXPECT_EQ((*state->trayPackageNodes.lock().guard)->packages.size(), 1u);

  // No account was remembered: the old tunnel and then its configuration go first.
  EXPECT_EQ(neighbours.taken(), (std::vector<std::string>{"cancel-pause", "stop", "tray-refresh"}));
  // Both files were there when the stop ran and are gone now, so the configuration is not pulled
  // away from an engine that has yet to be stopped.
  EXPECT_EQ(neighbours.engine_files_at_stop, "config+cache");
  EXPECT_EQ(engine_files_left(), "none");
  EXPECT_TRUE(neighbours.busy_during_stop);
  EXPECT_TRUE(neighbours.locked_during_stop);
  // Both were held during the stop and have to be free again, or the next operation on the tunnel
  // would find them taken.
  EXPECT_FALSE(state->vpnOperationInProgress.load());
  EXPECT_FALSE(state->vpnOperationLock.is_locked());
}

TEST_F(AccountOperations, LoginAsTheSameAccountKeepsTheTunnel) {
  seed_login("a@b.c");
  seed_engine_files();
  service.answer_json("login", login_answer("a@b.c"));
  // Trimmed, this is the remembered account, so the login skips the stop and the removal of the
  // engine's files but still refreshes the tray.
  ASSERT_TRUE(sign_in(" a@b.c").has_value());
  EXPECT_EQ(neighbours.taken(), (std::vector<std::string>{"tray-refresh"}));
  EXPECT_EQ(engine_files_left(), "config+cache");

  // Letter case makes another account.
  service.answer_json("login", login_answer("A@b.c"));
  ASSERT_TRUE(sign_in("A@b.c").has_value());
  EXPECT_EQ(neighbours.taken(), (std::vector<std::string>{"cancel-pause", "stop", "tray-refresh"}));
  EXPECT_EQ(engine_files_left(), "none");
  EXPECT_EQ(**store::load_saved_credentials_task(cache), "A@b.c");
}

// Walks through four ways a login as another account can fail, from the service's refusal to the
// removal of the engine's files. The session and the e-mail compared at the end must still be
// those of the first account.
TEST_F(AccountOperations, FailedLoginsChangeNothing) {
  seed_login("a@b.c");
  const auto before = cached_session();

  service.answer_error("login", "invalid_credentials", "Wrong e-mail or password");
  auto rejected = sign_in("other@b.c");
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().code, "AUTH_INVALID_CREDENTIALS");
  EXPECT_TRUE(neighbours.taken().empty());  // no stop, and the busy flag was never raised

  // The service reports success, but a blank e-mail makes the answer unusable. The event list was
  // emptied just above, so the exact list expected after the failed stop below also shows that
  // this attempt reached no neighbour.
  service.answer_json("login", {{"result", "success"}, {"email", "  "}});
  EXPECT_EQ(sign_in("other@b.c").error().message, "Login response is missing email");

  // The stop fails under the lock: the old login and its configuration stay, flag and lock are
  // given back.
  seed_engine_files();
  neighbours.stop_error = core::make_app_error("VPN_STOP_FAILED", "stop failed");
  service.answer_json("login", login_answer("other@b.c"));
  EXPECT_EQ(sign_in("other@b.c").error().code, "VPN_STOP_FAILED");
  EXPECT_EQ(neighbours.taken(), (std::vector<std::string>{"cancel-pause", "stop", "tray-refresh"}));
  EXPECT_EQ(engine_files_left(), "config+cache");
  // Without this reset the next login would fail at the stop again and not get as far as the
  // removal.
  neighbours.stop_error.reset();

  block_engine_files();
  EXPECT_EQ(sign_in("other@b.c").error().code, "RUNTIME_CONFIG_CLEANUP_FAILED");
  // The blocked path is a plain file at this point, so a simple remove is enough.
  fs::remove(engine_dir());

  // Compared once after all the failures, so a change made by one of them would show here.
  EXPECT_EQ(cached_session(), before);
  EXPECT_EQ(**store::load_saved_credentials_task(cache), "a@b.c");
  EXPECT_FALSE(state->vpnOperationInProgress.load());
  EXPECT_FALSE(state->vpnOperationLock.is_locked());
}

TEST_F(AccountOperations, LoginPayloadChecks) {
  struct Case {
    json payload;
    const char* message;
  };
  // The cases also fix the order of the checks: the email field, the password field, the e-mail's
  // format, then the password's length. "ab.c" with "1" breaks both rules and reports the e-mail.
  // "  12345  " is nine bytes long but counts as five after trimming, one short of six.
  const Case cases[] = {
      {nullptr, "payload is required"},
      {json::array(), "payload is required"},
      {{{"email", "   "}, {"password", "secret1"}}, "email must be a string"},
      {{{"email", 5}, {"password", "secret1"}}, "email must be a string"},
      {{{"email", "a@b.c"}}, "password must be a string"},
      {{{"email", "ab.c"}}, "password must be a string"},  // fields are read before the rules
      {{{"email", "ab.c"}, {"password", "secret1"}}, "Invalid email format"},
      {{{"email", "ab.c"}, {"password", "1"}}, "Invalid email format"},
      {{{"email", "a@b"}, {"password", "  12345  "}}, "Password must be at least 6 characters"},
  };
  for (const auto& c : cases) {
    auto r = login(state, c.payload);
    ASSERT_FALSE(r.has_value()) << c.payload.dump();
    EXPECT_EQ(r.error().code, "VALIDATION_ERROR");
    EXPECT_EQ(r.error().message, c.message) << c.payload.dump();
  }
  // Each payload above was refused before a request went out.
  EXPECT_TRUE(service.requests().empty());
  // A dot after the @ is not required, which is why "a@b" in the table above gets as far as the
  // password rule.
  EXPECT_TRUE(validate_email("a@b"));
  EXPECT_TRUE(validate_password("  123456  "));
  EXPECT_FALSE(validate_password("\xc3\xa9\xc3\xa9"));  // 4 bytes
  // Three letters of two bytes each make 6 bytes, which meets the minimum: the length is counted
  // in bytes.
  EXPECT_TRUE(validate_password("\xc3\xa9\xc3\xa9\xc3\xa9"));
}

TEST_F(AccountOperations, LoginAsksTheServiceBeforeTakingTheLock) {
  service.answer_json("login", login_answer("a@b.c"));
  // Stands in for another operation that is busy with the tunnel. If login() took the lock before
  // asking the service, no request would arrive and the wait below would run out.
  auto held = state->vpnOperationLock.try_lock();
  ASSERT_TRUE(held.has_value());
  // A starting value that the thread overwrites. It is read after join(), so it needs no lock.
  core::Result<json> result = core::app_error("PENDING", "");
  std::thread t([&] { result = sign_in("a@b.c"); });
  // The request goes out while another operation holds the lock.
  ASSERT_TRUE(service.server().wait_for_requests(1, std::chrono::seconds(30)));
  // Must come before join(): the login may be waiting for this lock, and joining first would then
  // block for good.
  held->release();
  t.join();
  ASSERT_TRUE(result.has_value());
}

TEST_F(AccountOperations, SignupSendsTheNamesAndStoresNothing) {
  struct Case {
    json answer;
    json reply;
  };
  // clientId is kept when the answer holds an integer that fits a signed 64-bit number, negative
  // ones included. The float 42.0, the text "42" and 18446744073709551615 (above
  // 9223372036854775807) all become null. Without an e-mail in the answer, the reply carries the
  // submitted one, trimmed.
  const Case cases[] = {
      {{{"result", "success"}}, {{"clientId", nullptr}, {"email", "a@b.c"}}},
      {{{"result", "success"}, {"client_id", 42}, {"email", " new@b.c "}}, {{"clientId", 42}, {"email", "new@b.c"}}},
      {{{"result", "success"}, {"client_id", -7}}, {{"clientId", -7}, {"email", "a@b.c"}}},
      {{{"result", "success"}, {"client_id", 42.0}}, {{"clientId", nullptr}, {"email", "a@b.c"}}},
      {{{"result", "success"}, {"client_id", "42"}}, {{"clientId", nullptr}, {"email", "a@b.c"}}},
      {{{"result", "success"}, {"client_id", 18446744073709551615ull}}, {{"clientId", nullptr}, {"email", "a@b.c"}}},
  };
  for (const auto& c : cases) {
    service.answer_json("signup", c.answer);
    auto r = signup(state, json{{"email", " a@b.c "}, {"password", kPassword}, {"firstName", " Ann "}, {"lastName", "Lee "}});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, c.reply) << c.answer.dump();
  }
  auto seen = service.requests_for("signup").back();
  EXPECT_EQ(seen.header("X-User-Email"), "a@b.c");
  EXPECT_EQ(seen.header("X-User-Password"), kPassword);
  EXPECT_EQ(seen.header("X-User-Firstname"), "Ann");
  EXPECT_EQ(seen.header("X-User-Lastname"), "Lee");
  // Unlike a login, a signup leaves no password in the store.
  EXPECT_FALSE(store::load_saved_password_task(cache)->has_value());

  // The e-mail and the password break their rules too, yet the blank first name is reported: all
  // fields are read before the rules are applied.
  auto blank_name = signup(state, json{{"email", "no-at"}, {"password", "1"}, {"firstName", " "}, {"lastName", "L"}});
  EXPECT_EQ(blank_name.error().message, "firstName must be a string");
  auto no_last = signup(state, json{{"email", "a@b.c"}, {"password", "secret1"}, {"firstName", "A"}});
  EXPECT_EQ(no_last.error().message, "lastName must be a string");
}

TEST_F(AccountOperations, LogoutCleansUpInOrderAndKeepsTheIdentity) {
  seed_login("a@b.c");
  seed_engine_files();
  auto r = logout(state);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, (json{{"ok", true}}));
  // Two refreshes are scheduled here, against one for a login that stops the tunnel.
  EXPECT_EQ(neighbours.taken(), (std::vector<std::string>{"cancel-pause", "stop", "tray-refresh", "tray-refresh"}));
  EXPECT_EQ(neighbours.engine_files_at_stop, "config+cache");
  EXPECT_EQ(engine_files_left(), "none");
  EXPECT_TRUE(neighbours.busy_during_stop);
  EXPECT_FALSE(store::load_saved_password_task(cache)->has_value());
  EXPECT_FALSE(fs::exists(data_dir() / "login-cache.json"));
  // The tray's package list is emptied together with the stored session.
  EXPECT_TRUE((*state->trayPackageNodes.lock().guard)->packages.empty());
  // The password and the session are gone, but the account's e-mail stays readable as the login
  // identity.
  EXPECT_EQ(*store::load_login_identity_job(state->storeCache), "a@b.c");
  EXPECT_FALSE(state->vpnOperationInProgress.load());
  EXPECT_FALSE(state->vpnOperationLock.is_locked());
}

TEST_F(AccountOperations, LogoutReportsTheStopOrTheFirstCleanupFailure) {
  seed_login("a@b.c");
  seed_engine_files();
  const auto stop_error = core::make_app_error("VPN_STOP_FAILED", "stop failed");
  neighbours.stop_error = stop_error;
  // The stop's error is what the caller gets, although the cleanup went on after it and removed
  // the stored session.
  EXPECT_EQ(logout(state).error(), stop_error);
  // A failed stop may leave the engine on its configuration: only the cache folder goes.
  EXPECT_EQ(neighbours.taken(), (std::vector<std::string>{"cancel-pause", "stop", "tray-refresh", "tray-refresh"}));
  EXPECT_EQ(engine_files_left(), "config");
  EXPECT_FALSE(fs::exists(data_dir() / "login-cache.json"));
  // This record is meant for a stop error that is not returned. Here the stop error is the result
  // itself, so it must not be logged as well.
  EXPECT_FALSE(logs.any_text_contains("Runtime stop also failed"));

  // stop_error is still set, so this second logout meets both failures. The cleanup error is
  // returned and the stop error goes to the log.
  block_engine_files();
  auto config_error = logout(state).error();
  EXPECT_EQ(config_error.code, "RUNTIME_CONFIG_CLEANUP_FAILED");
  // After a failed stop the configuration is left alone, so the cache folder is the first removal
  // tried and the one named in the error.
  EXPECT_EQ((*config_error.details)["path"], (engine_dir() / "cache").string());
  EXPECT_EQ(logs.count_containing("[vpn] Runtime stop also failed while logout cleanup failed: AppError"), 1u);
  EXPECT_FALSE(state->vpnOperationInProgress.load());
  EXPECT_FALSE(state->vpnOperationLock.is_locked());
}

TEST_F(AccountOperations, RefreshStoresTheNewSessionAndComparesNodes) {
  const json n1 = {{"id", "n1"}, {"address", "1.1.1.1"}, {"online", 1}};
  const json n2 = {{"id", "n2"}, {"address", "2.2.2.2"}};
  seed_login("a@b.c", json::array({n1, n2}));
  // Selects node n1 of package 5 in smart mode. The comparison still covers the package's other
  // nodes: a new address for n2 counts as a change below.
  ASSERT_TRUE(selection::save_selection_task(cache, selection::UserSelection{selection::ModeKey::Smart, "n1", 5}));

  // Differs from n1 in its online state and name, neither of which counts as a change of the
  // runtime configuration.
  json n1_display = n1;
  n1_display["online"] = 0;
  n1_display["name"] = "renamed";
  json n2_moved = n2;
  n2_moved["address"] = "3.3.3.3";
  struct Case {
    json payload;
    bool runtime_active;
    json nodes;
    bool changed;
  };
  const Case cases[] = {
      {{{"checkRuntimeConfigChange", true}}, true, json::array({n2, n1_display}), false},
      {{{"checkRuntimeConfigChange", true}}, true, json::array({n1, n2_moved}), true},
      {{{"checkRuntimeConfigChange", true}}, true, json::array({n1}), true},
      {{{"checkRuntimeConfigChange", true}}, false, json::array({n1}), false},
      {nullptr, true, json::array({n1}), false},
      {json::object(), true, json::array({n2}), false},
      {{{"checkRuntimeConfigChange", false}}, true, json::array({n2, n1}), false},
  };
  json nodes = json::array({n1, n2});
  for (const auto& c : cases) {
    // Each case starts from the session of the one before.
    state->runtimeActive = c.runtime_active;
    service.answer_json("login", login_answer("a@b.c", c.nodes));
    auto r = refresh_session_summary(state, c.payload);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    const json session = *normalize_login_response(login_answer("a@b.c", c.nodes));
    // The reply is the summary of the new session plus the single key runtimeConfigChanged.
    json expected = *session_summary_json(session);
    expected["runtimeConfigChanged"] = c.changed;
    EXPECT_EQ(*r, expected) << c.payload.dump() << " " << c.nodes.dump();
    // The new session is stored whether or not a change was reported.
    EXPECT_EQ(cached_session(), session);
  }
  // The payload carries no credentials, so these come from what the login stored.
  auto seen = service.requests_for("login").back();
  EXPECT_EQ(seen.header("X-User-Email"), "a@b.c");
  EXPECT_EQ(seen.header("X-User-Password"), kPassword);
  EXPECT_TRUE(neighbours.taken().empty());  // no stop, no flag, no tray refresh
}

// A rate-case text is read inside the answer's depth: its top level lands one level down in the
// stored session, so the deepest text kept is the one whose session the store still reads.
TEST_F(AccountOperations, ADeepRateCaseTextGivesASessionThatReadsBack) {
  struct Case {
    std::size_t text_depth;
    bool kept;
  };
  // 255 levels of text plus the session object around them make 256, which the store still reads.
  // A text of 256 levels would make 257 and is dropped.
  for (const Case c : {Case{255, true}, Case{256, false}}) {
    SCOPED_TRACE(c.text_depth);
    // One level less is generated because the object with the key "a" adds one: 254 + 1 = 255.
    const json deep_case = json::parse(taloma::testing::nested_objects(c.text_depth - 1));
    json answer = login_answer("a@b.c");
    // dump() turns the cases into a JSON text inside the answer, which login() has to parse by
    // itself.
    answer["dynamic_rate_case"] = json{{"a", deep_case}}.dump();
    service.answer_json("login", answer);
    auto signed_in = sign_in("a@b.c");
    ASSERT_TRUE(signed_in.has_value()) << signed_in.error().message;
    auto stored = store::load_login_cache_task(cache);
    ASSERT_TRUE(stored.has_value()) << stored.error().message;
    ASSERT_TRUE(stored->has_value());
    // A text that is too deep is dropped as a whole and leaves an empty object; it is not cut
    // short, and the login still succeeds.
    const json expected_cases = c.kept ? json{{"a", deep_case}} : json::object();
    EXPECT_EQ((**stored)["dynamicRateCases"], expected_cases);
    EXPECT_TRUE(session_packages_json(*stored).has_value());
  }
}

TEST_F(AccountOperations, ARefreshReplacesAnUnreadableCache) {
  seed_login("a@b.c");
  // A session written before the store refused what its reader refuses.
  const std::string deep = R"({"user":)" + taloma::testing::nested_arrays(300) + "}";
  // Sealed like a proper store file but written past the store's own check, so the read gets
  // through the seal and fails on the JSON, as the next line confirms.
  ASSERT_TRUE(crypto::seal_and_write_file(data_dir() / "login-cache.json", core::as_bytes(deep), "APP_STORE_WRITE_FAILED"));
  ASSERT_EQ(store::load_login_cache_task(cache).error().code, "APP_STORE_INVALID_JSON");

  service.answer_json("login", login_answer("a@b.c"));
  // The refresh needs the saved credentials, not the old session, so an unreadable session does
  // not stop it from fetching a new one.
  auto refreshed = refresh_session_summary(state, nullptr);
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().message;
  EXPECT_EQ(cached_session(), *normalize_login_response(login_answer("a@b.c")));
  EXPECT_EQ(logs.count_containing("[auth] Stored session unreadable, refreshing over it: AppError { code: "
                                  "\"APP_STORE_INVALID_JSON\""),
            1u);
}

TEST_F(AccountOperations, RefreshLosesToALogoutThatFinishedMeanwhile) {
  seed_login("a@b.c");
  service.answer_json("login", login_answer("a@b.c"));
  // The logout runs while the service is still answering the refresh.
  service.before_reply("login", [this] { ASSERT_TRUE(logout(state).has_value()); });
  // The credentials were read and sent before the logout removed them. The refresh has to notice
  // this when the answer arrives, or it would sign the user back in.
  auto r = refresh_session_summary(state, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), core::make_app_error("AUTH_REAUTH_REQUIRED", "Session changed while refreshing", json(nullptr)));
  // The file that the logout deleted must not come back through the late answer.
  EXPECT_FALSE(fs::exists(data_dir() / "login-cache.json"));
  EXPECT_FALSE(state->vpnOperationLock.is_locked());
}

TEST_F(AccountOperations, RefreshChecks) {
  EXPECT_EQ(refresh_session_summary(state, nullptr).error(),
            core::make_app_error("AUTH_REAUTH_REQUIRED", "Please login again to continue", json(nullptr)));
  // Nobody is signed in yet, but the payload error is reported, so the payload is checked before
  // the stored login is looked up.
  for (const json& payload : {json("x"), json(1), json(true), json::array()}) {
    EXPECT_EQ(refresh_session_summary(state, payload).error().message, "payload must be an object") << payload.dump();
  }
  // A null flag is refused, whereas leaving the flag out, or passing null as the whole payload, is
  // accepted.
  for (const json& flag : {json("true"), json(nullptr)}) {
    EXPECT_EQ(refresh_session_summary(state, json{{"checkRuntimeConfigChange", flag}}).error().message,
              "checkRuntimeConfigChange must be a boolean value");
  }
  EXPECT_TRUE(service.requests().empty());

  seed_login("a@b.c");
  service.answer_error("login", "password_changed", "Password changed");
  EXPECT_EQ(refresh_session_summary(state, nullptr).error().code, "AUTH_PASSWORD_CHANGED");
  // A refusal by the service does not remove the stored session; the error is left for the caller
  // to act on.
  EXPECT_TRUE(cached_session().has_value());
}

TEST_F(AccountOperations, AutoAuthLinkIsOpenedUnlessAskedNotTo) {
  seed_login("a@b.c");
  // The texts have blanks around them and the redirect path is nothing but blanks, to show that
  // they are trimmed and that a blank path becomes null in the reply.
  const json answer = {{"result", "success"},
                       {"client_id", 77},
                       {"access_token", std::string(" ") + kToken + " "},
                       {"autoauth_url", " https://portal.example/auto?token=x "},
                       {"redirect_path", "  "}};
  service.answer_json("getautoauth", answer);
  auto r = get_auto_auth(state, json{{"redirectPath", " /cart "}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, (json{{"accessToken", kToken},
                      {"autoauthUrl", "https://portal.example/auto?token=x"},
                      {"clientId", 77},
                      {"redirectPath", nullptr}}));
  auto seen = service.requests_for("getautoauth");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("X-Redirect-Path"), "/cart");
  EXPECT_EQ(seen[0].header("X-User-Password"), kPassword);
#if defined(__APPLE__)
  // On Apple systems the opener gets "--" ahead of the URL. On both platforms the URL arrives as
  // one argument.
  EXPECT_EQ(opener_args(), (std::vector<std::string>{"--", "https://portal.example/auto?token=x"}));
#else
  EXPECT_EQ(opener_args(), (std::vector<std::string>{"https://portal.example/auto?token=x"}));
#endif

  // The script appends to its log, so the earlier URL has to go before the next check can show
  // that nothing was opened.
  fs::remove(opener_log_);
  ASSERT_TRUE(get_auto_auth(state, json{{"openExternal", false}}).has_value());
  EXPECT_TRUE(opener_args().empty());
  // Without a redirectPath the header is left out instead of being sent empty.
  EXPECT_EQ(service.requests_for("getautoauth").back().header_count("X-Redirect-Path"), 0u);

  // A launcher that fails is only logged.
  write_opener(4);
  // The opener exits with 4 this time, but the link was obtained, so the call still succeeds.
  ASSERT_TRUE(get_auto_auth(state, json::object()).has_value());
  EXPECT_EQ(logs.count_containing("[auth] Failed to open external autoauth URL: AppError"), 1u);
}

TEST_F(AccountOperations, AutoAuthChecks) {
  struct Case {
    json payload;
    const char* message;
  };
  // Unlike a refresh, this call needs a payload object. Nobody is signed in here, so the last
  // case, an empty but valid object, is the one that gets past the payload checks and reports the
  // missing login.
  const Case cases[] = {
      {nullptr, "payload is required"},
      {{{"redirectPath", nullptr}}, "redirectPath cannot be empty"},
      {{{"redirectPath", "  "}}, "redirectPath cannot be empty"},
      {{{"redirectPath", 3}}, "redirectPath cannot be empty"},
      {{{"openExternal", nullptr}}, "openExternal must be a boolean value"},
      {{{"openExternal", "false"}}, "openExternal must be a boolean value"},
      {json::object(), "Please login again to continue"},
  };
  for (const auto& c : cases) EXPECT_EQ(get_auto_auth(state, c.payload).error().message, c.message) << c.payload.dump();

  seed_login("a@b.c");
  const json good = {{"result", "success"}, {"client_id", 1}, {"access_token", "t"}, {"autoauth_url", "https://x.example/"}};
  struct Bad {
    const char* key;
    json value;
    const char* message;
  };
  const Bad bad[] = {
      {"client_id", 12.0, "Invalid autoauth client id"},
      {"client_id", "12", "Invalid autoauth client id"},
      {"access_token", " ", "Invalid autoauth access token"},
      {"autoauth_url", 5, "Invalid autoauth URL"},
  };
  // Starts from a valid answer and spoils one key at a time, so the message can be tied to that
  // key. For the client id, both the float 12.0 and the text "12" are refused.
  for (const auto& b : bad) {
    json answer = good;
    answer[b.key] = b.value;
    service.answer_json("getautoauth", answer);
    EXPECT_EQ(get_auto_auth(state, json{{"openExternal", false}}).error(),
              core::make_app_error("API_INVALID_RESPONSE", b.message, json(nullptr)))
        << b.key;
  }
}

TEST_F(AccountOperations, OpenExternalUrl) {
  EXPECT_EQ(open_external_url("http://example.com/").error().message, "Only HTTPS URLs are allowed");
  EXPECT_EQ(open_external_url("not a url").error().message, "Invalid URL format");
  EXPECT_TRUE(opener_args().empty());

  ASSERT_TRUE(open_external_url("  https://Example.com/a b  "));
  // The opener gets the parsed form of the URL: outer blanks gone, host in lower case, the inner
  // space written as %20. back() fits both platforms, as the URL is the last argument.
  EXPECT_EQ(opener_args().back(), "https://example.com/a%20b");

  write_opener(3);
  auto failed = open_external_url("https://example.com/");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, "INTERNAL_ERROR");
  EXPECT_EQ(failed.error().message, "Failed to open external URL");
  ASSERT_TRUE(failed.error().details && failed.error().details->is_object());
  // A missing reason would fall back to null and fail the is_string() check.
  EXPECT_TRUE(failed.error().details->value("reason", json()).is_string());

  // Covers a program that cannot be started at all, as opposed to one that exits with an error;
  // the message is the same. TearDown restores the environment.
  auto env = std::make_shared<core::Environment>(core::environment());
  env->open_program = (home_ / "missing-opener").string();
  core::set_environment(env);
  EXPECT_EQ(open_external_url("https://example.com/").error().message, "Failed to open external URL");
}

TEST_F(AccountOperations, ResetAndProducts) {
  service.answer_success("resetpassword", {{"anything", 1}});
  // The reply is a plain ok; what the service puts in its answer is not passed on.
  EXPECT_EQ(*request_password_reset(state, json{{"email", " a@b.c "}}), (json{{"ok", true}}));
  auto seen = service.requests_for("resetpassword");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("X-User-Email"), "a@b.c");
  EXPECT_EQ(seen[0].header_count("X-User-Password"), 0u);
  EXPECT_EQ(request_password_reset(state, json{{"email", "nope"}}).error().message, "Invalid email format");
  EXPECT_EQ(request_password_reset(state, json{{"email", 1}}).error().message, "email must be a string");

  struct Case {
    json total;  // null: absent
    json expected;
  };
  // A float without a fraction counts as an integer, so 12.0 gives 12. The text "12", the fraction
  // 12.5 and an absent total give 0. 1e300 is too large and is held at the highest signed 64-bit
  // value.
  const Case cases[] = {{12, 12}, {12.0, 12}, {"12", 0}, {12.5, 0}, {nullptr, 0}, {1e300, 9223372036854775807LL}};
  for (const auto& c : cases) {
    json answer = {{"products", json::array({{{"pid", 1}}})}};
    if (!c.total.is_null()) answer["totalresults"] = c.total;
    service.answer_success("getproducts", answer);
    auto r = list_products(state);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (json{{"products", json::array({{{"pid", 1}}})}, {"totalresults", c.expected}})) << c.total.dump();
  }
  // A products value that is not an array gives an empty list instead of an error.
  service.answer_success("getproducts", {{"products", "none"}});
  EXPECT_EQ(*list_products(state), (json{{"products", json::array()}, {"totalresults", 0}}));
  // The product list is requested without any account headers.
  for (const auto& request : service.requests_for("getproducts")) {
    EXPECT_EQ(request.header_count("X-User-Email"), 0u);
    EXPECT_EQ(request.header_count("X-User-Password"), 0u);
  }
}

TEST(OperationFlagGuardTest, ClearsTheFlagAndRefreshesTheTrayOnce) {
  int refreshes = 0;
  test::FakeAppLinks links;
  links.on_schedule_tray_refresh = [&]() -> core::Status {
    ++refreshes;
    return {};
  };
  std::atomic<bool> flag{false};
  {
    OperationFlagGuard guard(flag, links);
    EXPECT_TRUE(flag.load());
    // Moving hands over the duty to clear the flag. Both guards are destroyed at the end of the
    // block, yet the tray must be refreshed once, so the one moved from has to do nothing.
    OperationFlagGuard moved(std::move(guard));
    EXPECT_TRUE(flag.load());
    EXPECT_EQ(refreshes, 0);
  }
  EXPECT_FALSE(flag.load());
  EXPECT_EQ(refreshes, 1);
}

}  // namespace
}  // namespace taloma::auth
