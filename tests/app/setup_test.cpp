/*
 * Runs the application's start-up steps one at a time: the history of Control API secrets,
 * recovery from a leftover system-proxy guard, removal of store temporaries, the tray's node lists
 * and the cached remote configuration. Recovery leads from the guard file to a reset of the
 * desktop proxy, the killing of the recorded process if it is still the engine, the removal of the
 * guard, and a status sent to the page. The fixture supplies the state and application handle
 * these steps share. Results are read back from the stores, the files, the desktop keyfile, the
 * log and the recorded events.
 */
#include "app/setup.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/system_proxy_recovery.hpp"
#include "core/log.hpp"
#include "platform/system_proxy_gnome.hpp"
#include "runtime_config/config_fixture.hpp"
#include "shell/harness.hpp"
#include "state/tray_package_nodes.hpp"
#include "store/documents.hpp"
#include "store/kv_store.hpp"
#include "support/child_process.hpp"
#include "support/fake_app_links.hpp"
#include "support/fake_sing_box.hpp"
#include "support/gnome_keyfile.hpp"
#include "support/system_proxy_engine.hpp"

namespace taloma::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test::GnomeKeyfile;

// This text and the next differ only in the last word, which tells whether the recorded pid led to
// a kill.
constexpr const char* kRecoveredFalse =
    "[vpn] Recovered from an unclean shutdown on startup (orphan process found and killed: false)";
constexpr const char* kRecoveredTrue =
    "[vpn] Recovered from an unclean shutdown on startup (orphan process found and killed: true)";

// A headless application in a temporary HOME whose desktop proxy is a GNOME keyfile, with
// GNOME's facility as the application's system proxy, over a state whose links record the page's
// events.
class SetupSteps : public ::testing::Test {
 protected:
  // The home comes first, because the keyfile lies inside it and the data folder is derived from
  // it.
  void SetUp() override {
    home_.emplace();
    keyfile_.emplace(home_->root() / "config");
    auto created = state::BridgeState::create(links_);
    ASSERT_TRUE(created);
    state_ = *created;
    shell::Builder builder;
    // The cast has the facility managed as the SystemProxy interface instead of the GNOME class.
    // The fixture keeps a pointer to the same object, so a test can change what the application
    // uses.
    builder.manage(state_).manage(std::static_pointer_cast<platform::SystemProxy>(facility_));
    ASSERT_TRUE(harness_.start(std::move(builder)));
  }
  // The engines' folder and the keyfile lie inside the temporary home, so both are let go while it
  // still exists.
  void TearDown() override {
    engines_.clear();
    keyfile_.reset();
  }

  shell::AppHandle app() const { return harness_.handle(); }
  state::BridgeState& state() { return *state_; }
  const std::shared_ptr<state::BridgeState>& shared_state() const { return state_; }
  fs::path data_dir() const { return home_->root() / "Library" / "Application Support" / "com.taloma.desktop"; }
  fs::path guard_path() const { return data_dir() / "runtime" / "system-proxy-guard.json"; }
  // Takes raw text instead of JSON, so that cut-off and incomplete guards can be planted too.
  void plant_guard(const std::string& text) {
    fs::create_directories(guard_path().parent_path());
    std::ofstream(guard_path()) << text;
  }
  // Recovery depends on pid and binaryPath, the two values that parse_system_proxy_guard reports;
  // the other fields fill out the record.
  static std::string guard_for(pid_t pid, const std::string& binary) {
    return json{{"binaryPath", binary}, {"configPath", "/tmp/config.json"}, {"listen", "127.0.0.1"},
                {"mode", "system-proxy"},  {"pid", pid},                     {"port", 2080},
                {"profileId", "default"},  {"runtimeKind", "local-system-proxy"}, {"startedAt", 1}}
        .dump();
  }

  // The "vpn:onStatus" payloads sent so far.
  std::vector<json> status_events() { return links_->payloads_of("vpn:onStatus"); }

  // Each engine is held through a pointer, so a returned reference stays valid when the vector
  // grows.
  test::SystemProxyEngine& engine(const std::string& name) {
    engines_.push_back(std::make_unique<test::SystemProxyEngine>(home_->root() / "engines", name));
    return *engines_.back();
  }

  std::shared_ptr<platform::GnomeSystemProxy> facility_ = std::make_shared<platform::GnomeSystemProxy>(test::kGsettings);

 private:
  std::optional<shell::testing::TempHome> home_;
  std::optional<GnomeKeyfile> keyfile_;
  std::shared_ptr<test::FakeAppLinks> links_ = std::make_shared<test::FakeAppLinks>();
  std::shared_ptr<state::BridgeState> state_;
  shell::testing::Harness harness_;
  std::vector<std::unique_ptr<test::SystemProxyEngine>> engines_;
};

// ---- the Control API secret history ----

TEST_F(SetupSteps, SecretHistoryKeepsFourNewestFirstWithoutRepeats) {
  // Both lists are newest first. A secret goes to the front and its earlier copy drops out, so a,
  // b, s1 with s1 becomes s1, a, b. A new one pushes out whatever lies beyond four: a, b, c, d
  // with e becomes e, a, b, c.
  struct Case {
    const char* name;
    std::vector<std::string> before;
    const char* secret;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"first run", {}, "s1", {"s1"}},
      {"same secret as last time", {"s1", "a", "b"}, "s1", {"s1", "a", "b"}},
      {"an older secret moves to the front", {"a", "b", "s1"}, "s1", {"s1", "a", "b"}},
      {"a fifth distinct secret pushes the oldest out", {"a", "b", "c", "d"}, "e", {"e", "a", "b", "c"}},
      {"trimmed before it is compared", {"s1", "a"}, "  s1\n", {"s1", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites what the previous case left. The first case thus starts from a stored empty list,
    // not from a missing key.
    ASSERT_TRUE(store::store_set_json(state().storeCache, store::SECURE_STORE, store::kControlApiSecretHistoryKey,
                                      json(c.before)));
    remember_control_api_secret(state(), c.secret);
    auto stored = store::store_get_json(state().storeCache, store::kControlApiSecretHistoryKey);
    // Two checks: the read succeeded, and a value was present. The double dereference below relies
    // on both.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, json(c.after));
  }
}

TEST_F(SetupSteps, ABlankSecretNeitherReadsNorWritesTheHistory) {
  // A store that cannot be opened shows every attempt to read it as a warning.
  fs::create_directories(data_dir());
  std::ofstream(data_dir() / "secure-store.json") << "not a sealed store";
  log::CaptureSink logs;
  // Whitespace alone is trimmed to nothing, so it counts as blank just like the empty string.
  for (const char* blank : {"", "  \t\n"}) remember_control_api_secret(state(), blank);
  EXPECT_TRUE(logs.records().empty());
  std::ifstream in(data_dir() / "secure-store.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a sealed store");

  // The counter-check: a real secret on the same store does produce the warning, so the silence
  // above means that the store wasn't read.
  remember_control_api_secret(state(), "s1");
  EXPECT_EQ(logs.count_containing("[app] Failed to remember Control API secret history: AppError"), 1u);
}

// ---- the stale system-proxy guard ----

TEST_F(SetupSteps, AStaleGuardSwitchesTheProxyOffAndReportsTheRecovery) {
  struct Case {
    const char* name;
    // Called only when its case runs, so a process that has to be alive is started right before
    // the recovery that looks for it.
    std::function<std::string()> guard;  // plants what it needs and gives the guard's text
    bool killed;
  };
  // Both are declared outside the table because the lambdas fill them in and the checks after the
  // loop still need the processes.
  std::unique_ptr<test::ChildProcess> other;
  test::SystemProxyEngine* orphan = nullptr;
  const Case cases[] = {
      {"a live engine left by the last run",
       [&] {
         orphan = &engine("orphan");
         EXPECT_TRUE(orphan->start());
         return guard_for(orphan->pid(), test::fake_sing_box_path());
       },
       true},
      {"a pid that no longer runs",
       [&] {
         test::ChildProcess gone({"/bin/true"});
         // The program has to be finished before its pid goes into the guard, or this case would
         // offer a live process.
         EXPECT_TRUE(gone.wait_for(10s));
         return guard_for(gone.pid(), test::fake_sing_box_path());
       },
       false},
      {"not JSON", [] { return std::string(R"({"pid": 12, "binaryPa)"); }, false},
      {"without a pid", [] { return json{{"binaryPath", test::fake_sing_box_path()}}.dump(); }, false},
      {"the pid now runs another program",
       [&] {
         // The pid is alive but belongs to a different program than binaryPath names. A pid can be
         // reused after a crash, so being alive isn't enough reason to kill.
         other = std::make_unique<test::ChildProcess>(std::vector<std::string>{"/bin/sleep", "30"});
         return guard_for(other->pid(), test::fake_sing_box_path());
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *state().runtimeStatus.lock().guard = state::RuntimeStatusRecord{};
    // Every case starts with the proxy switched on, otherwise the check for 'none' could pass
    // without a reset.
    GnomeKeyfile::set_manual(2080);
    plant_guard(c.guard());
    // The recorded events pile up over all cases, so each case compares against the number before
    // it. The log sink, in contrast, is new for each case.
    const auto events_before = status_events().size();
    log::CaptureSink logs;

    recover_stale_system_proxy_guard(app(), state());

    // The inner quotes belong to the value, since the mode is read as the text form of a string.
    EXPECT_EQ(GnomeKeyfile::mode(), "'none'");
    EXPECT_EQ(GnomeKeyfile::get("org.gnome.system.proxy.http", "enabled"), "false");
    EXPECT_FALSE(fs::exists(guard_path()));
    EXPECT_EQ(logs.count_containing(c.killed ? kRecoveredTrue : kRecoveredFalse), 1u);
    // Finding an orphan is logged only for the live engine; a dead pid, an unreadable guard or a
    // foreign program must not be reported as one.
    EXPECT_EQ(logs.count_containing("[vpn] Found orphaned sing-box process pid="), c.killed ? 1u : 0u);
    const auto events = status_events();
    ASSERT_EQ(events.size(), events_before + 1);
    EXPECT_EQ(events.back()["state"], "disconnected");
    EXPECT_EQ(events.back()["detail"], "RECOVERED_FROM_UNCLEAN_SHUTDOWN");
    EXPECT_TRUE(events.back()["connectedAtMs"].is_null());
    // The detail is also kept in the state, not just sent as an event.
    EXPECT_EQ(state::read_runtime_status(state()).detail, "RECOVERED_FROM_UNCLEAN_SHUTDOWN");
  }
  ASSERT_NE(orphan, nullptr);
  auto status = orphan->process().wait_for(10s);
  ASSERT_TRUE(status);
  // The wait status tells a kill by signal from an ordinary exit, so an engine that had ended by
  // itself would fail here.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  EXPECT_TRUE(other->running()) << "a program that reused the pid was killed";
}

// A manual proxy alone isn't taken as a sign of an unclean shutdown: without a guard it stays as
// it is.
TEST_F(SetupSteps, NoGuardChangesNothingAndSaysNothing) {
  GnomeKeyfile::set_manual(2080);
  log::CaptureSink logs;
  recover_stale_system_proxy_guard(app(), state());
  EXPECT_TRUE(logs.records().empty());
  EXPECT_TRUE(status_events().empty());
  EXPECT_EQ(GnomeKeyfile::mode(), "'manual'");
}

TEST_F(SetupSteps, AProxyThatCannotBeResetStillClearsTheGuardAndReports) {
  // The application's facility runs a gsettings that does not exist.
  *facility_ = platform::GnomeSystemProxy("/nonexistent/gsettings");
  // Valid JSON without a pid, so there is no process to look for and the recovery reports false.
  plant_guard("{}");
  log::CaptureSink logs;
  recover_stale_system_proxy_guard(app(), state());
  EXPECT_EQ(logs.count_containing("[vpn] Failed to reset system proxy while recovering from an unclean shutdown: "
                                  "AppError { code: \"SYSTEM_PROXY_DISABLE_FAILED\""),
            1u);
  // The guard goes even though the reset failed, so the next start doesn't find it and recover
  // again.
  EXPECT_FALSE(fs::exists(guard_path()));
  EXPECT_EQ(logs.count_containing(kRecoveredFalse), 1u);
  EXPECT_EQ(status_events().size(), 1u);
}

TEST_F(SetupSteps, AGuardThatCannotBeReadEndsTheStepWithoutAStatus) {
  // Creating a folder below guard_path() makes that path itself a directory. It exists but can't
  // be read as a file, which gives the "Is a directory" reason checked below.
  fs::create_directories(guard_path() / "inside");
  GnomeKeyfile::set_manual(2080);
  log::CaptureSink logs;
  recover_stale_system_proxy_guard(app(), state());
  EXPECT_EQ(logs.count_containing("[app] Failed to cleanup stale system proxy guard on startup: AppError { code: "
                                  "\"SYSTEM_PROXY_GUARD_CLEAR_FAILED\", message: \"Failed to read stale system proxy guard\""),
            1u);
  EXPECT_EQ(logs.count_containing("\"reason\": String(\"Is a directory\")"), 1u);
  EXPECT_TRUE(status_events().empty());
  // The step ends at the failed read, before the reset, so the proxy is still on.
  EXPECT_EQ(GnomeKeyfile::mode(), "'manual'");
}

// Each value stands by itself and is dropped if its type or range is wrong. A pid of 0 or below is
// refused, since kill() would take it as a process group. 4242.0 is a floating-point number, and
// 4294967296 is 2^32, too large for 32 bits. Text that isn't a JSON object yields neither value.
TEST(SystemProxyGuard, ValuesCountOnlyWithTheirTypes) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> pid;
    std::optional<std::string> binary;
  };
  const Case cases[] = {
      {R"({"pid": 4242, "binaryPath": "/x/sing-box"})", 4242, "/x/sing-box"},
      {R"({"pid": "4242", "binaryPath": 7})", std::nullopt, std::nullopt},
      {R"({"pid": 0})", std::nullopt, std::nullopt},
      {R"({"pid": -5})", std::nullopt, std::nullopt},
      {R"({"pid": 4242.0})", std::nullopt, std::nullopt},
      {R"({"pid": 4294967296})", std::nullopt, std::nullopt},
      {R"([4242])", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto guard = parse_system_proxy_guard(c.text);
    EXPECT_EQ(guard.pid, c.pid);
    EXPECT_EQ(guard.binary_path, c.binary);
  }
  // Nesting far beyond any guard is refused without a deep parse.
  EXPECT_FALSE(parse_system_proxy_guard(R"({"pid": 1, "x": )" + std::string(10000, '[')).pid);
}

// ---- stale store temporaries ----

TEST_F(SetupSteps, AStaleTemporaryCleanUpThatCannotListTheFolderWarnsAndGoesOn) {
  // A data folder that is a file: the listing fails with an I/O error.
  fs::create_directories(data_dir().parent_path());
  // Only the parent was created above, so the data folder's own name is free for this file.
  std::ofstream(data_dir()) << "not a folder";
  log::CaptureSink logs;
  EXPECT_NO_THROW(remove_stale_store_temporaries(app(), state()));
  EXPECT_EQ(logs.count_containing("[app] Failed to remove stale store temporaries: "), 1u);
}

// ---- tray nodes and the cached remote configuration ----

TEST_F(SetupSteps, TheTraysNodeListsComeFromTheLoginCache) {
  prepare_cached_tray_nodes(app(), state());
  {
    // This copies the list, and the lock ends with the statement, so the next prepare call can
    // take it. With an empty cache, both no list and a list without packages are accepted.
    const auto empty = *state().trayPackageNodes.lock().guard;
    EXPECT_TRUE(!empty || empty->packages.empty());
  }

  // One package with one node. Its lower-case country "hk" has to appear as "HK" in the tray's
  // list, while sid, id and name pass through unchanged.
  const json session = {{"user", {{"email", "user@example.com"}}},
                        {"packagesHash", "h"},
                        {"packages", {{{"sid", 7}, {"node", {{{"id", "n1"}, {"name", "Hong Kong 1"}, {"country", "hk"}}}}}}}};
  ASSERT_TRUE(store::save_login_job(state().storeCache, "user@example.com", "secret-pass", session));
  // The lists don't follow the cache by themselves in this test; the step is run again to pick up
  // the saved login.
  prepare_cached_tray_nodes(app(), state());
  const auto nodes = *state().trayPackageNodes.lock().guard;
  ASSERT_TRUE(nodes);
  EXPECT_EQ(*nodes, (state::TrayPackageNodes{{state::TrayPackage{7, {state::TrayNode{"n1", "Hong Kong 1", "HK"}}}}}));
}

TEST_F(SetupSteps, ACachedConfigurationIsAppliedAndTheStartupTasksStart) {
  rc_test::TempHome rc_home;  // HOME of its own; the data folder follows it
  std::atomic<int> starts{0};
  // Takes the place of the real start-up tasks, so the test counts starts without any of them
  // running.
  const runtime_config::BackgroundStarter count = [&](const std::shared_ptr<state::BridgeState>&, const http::Client&) {
    ++starts;
  };

  // With nothing cached, the step neither sets a configuration nor calls the starter.
  apply_cached_remote_app_config(shared_state(), count);
  EXPECT_EQ(starts, 0) << "without a cached configuration the tasks wait for the page";
  EXPECT_FALSE(runtime_config::runtime_app_config(state()));

  ASSERT_TRUE(store::save_remote_app_config_cache(rc_test::sample_document()));
  apply_cached_remote_app_config(shared_state(), count);
  // Checked without waiting, so the starter has to be called before the step returns.
  EXPECT_EQ(starts, 1);
  auto config = runtime_config::runtime_app_config(state());
  ASSERT_TRUE(config);
  // A value from the sample document, which shows that the cached content itself was applied.
  EXPECT_EQ(config->latencyTestUrl, "https://probe.example.invalid/generate_204");
}

}  // namespace
}  // namespace taloma::app
