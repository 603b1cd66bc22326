/*
 * Runs the connect latency report from its start to its upload on a headless shell, with a virtual
 * clock, a fake account service and a scripted measurement. A start marks the engine as active and
 * spawns a task, which sleeps through the delay, picks the nodes of the chosen product, measures
 * them and uploads the result. The tests move the clock by hand and change the shared BridgeState
 * during the delay or the measurement. They then check how the task ended, what was measured,
 * uploaded and logged, and whether connectLatencyReported was set.
 */
#include "latency_probe/connect_report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "app/run_events.hpp"
#include "core/environment.hpp"
#include "core/log.hpp"
#include "crypto/temp_home.hpp"
#include "rt/clock.hpp"
#include "runtime_config/runtime_config.hpp"
#include "selection/selection.hpp"
#include "selection/settings.hpp"
#include "shell/harness.hpp"
#include "store/documents.hpp"
#include "support/fake_account.hpp"
#include "support/sample_session.hpp"

namespace taloma::latency_probe {
namespace {

using nlohmann::json;

// TearDown searches the captured logs for this text, so it must be one that does not turn up there
// by chance.
constexpr const char* kPassword = "report-s3cret";
constexpr const char* kTestUrl = "https://probe.example/generate_204";
constexpr const char* kDiscarded = "[latency] Discarded connect latency report: connection changed mid-test";
constexpr const char* kFailed = "[latency] Connect latency report failed: ";

// Starts from a sample node and sets its country as given. Without one the key is removed, so a
// country in the sample cannot leak into a test; erasing an absent key does nothing.
json node(std::size_t type, const std::string& id, std::optional<std::string> country) {
  json n = test::sample_node(type, id);
  if (country) n["country"] = *country;
  else n.erase("country");
  return n;
}

// Product 7 holds two Russian nodes, one without a country, one German and one the engine
// cannot build; product 3 comes first in the list and must not be measured.
json login_session() {
  constexpr const char* kUuid = "550e8400-e29b-41d4-a716-446655440000";
  json other = {{"sid", 3}, {"uuid", kUuid}, {"node", json::array({node(0, "elsewhere", std::nullopt)})}};
  json chosen = {{"sid", 7},
                 {"uuid", kUuid},
                 {"node", json::array({node(1, "ru-1", "ru"), node(2, "plain", std::nullopt), node(3, "de-1", "DE"),
                                       node(4, "ru-2", " RU "), json{{"id", "odd"}, {"type", "carrier-pigeon"}}})}};
  return {{"user", {{"email", "a@b.c"}}}, {"packages", json::array({other, chosen})}};
}

// The connect report on the headless shell, in virtual time, measuring through a stand-in that
// records what it was asked and answers as scripted.
class ConnectReport : public testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    // Copied before the rest of the set-up runs, so that TearDown can put back the environment as
    // it was here.
    saved_env_ = std::make_shared<core::Environment>(core::environment());
    test::trust_test_ca();
    shell::Builder builder;
    builder.manage(state);
    ASSERT_TRUE(harness.start(std::move(builder)));
    install_config();
    // The default answer for uploads; a test that needs a failure scripts its own over it.
    service.answer_success("uploadnodelatency");
    ASSERT_TRUE(store::save_login_job(state->storeCache, "a@b.c", kPassword, login_session()));
    selection::UserSettings settings;
    // Region Russia with local nodes switched off is the pair of settings that makes the report
    // leave out the Russian nodes.
    settings.usageRegion = selection::UsageRegion::Russia;
    settings.localNodesEnabled = false;
    ASSERT_TRUE(selection::save_user_settings_job(state->storeCache, settings));
    // Chooses product 7, the second in the list, so a report that simply took the first package
    // would measure "elsewhere" and be noticed.
    ASSERT_TRUE(selection::save_selection_job(state->storeCache, selection::UserSelection{{}, std::nullopt, 7}));
  }
  void TearDown() override {
    // No report may stay parked on a clock that nobody advances any more.
    cancel_connect_latency_report(*state);
    // Comes after the cancel and covers what was logged since the last logs.clear().
    EXPECT_FALSE(logs.any_text_contains(kPassword));
    core::set_environment(saved_env_);
    TempHomeTest::TearDown();
  }
  void install_config() {
    auto config = service.config();
    config.latencyTestUrl = kTestUrl;
    ASSERT_TRUE(runtime_config::store_runtime_app_config(*state, std::move(config)));
  }

  // A successful start as the VPN operation ends it.
  void start() {
    // Has to be set before the delay ends, because a report that then finds the engine inactive
    // ends without measuring.
    state->runtimeActive.store(true);
    spawn_connect_latency_report(state);
  }
  // Copies the handle out under the slot's lock, so a test can go on waiting for a task after the
  // slot was emptied or given a newer one. A report that has completed stays in the slot.
  std::optional<rt::TaskHandle> pending() {
    auto slot = state::lock_connect_latency_report_task(*state);
    return *slot;
  }
  // Lets the pending report's delay pass and waits for the report to end.
  ::testing::AssertionResult run_pending() {
    auto task = pending();
    if (!task) return ::testing::AssertionFailure() << "no report was spawned";
    // The task must be asleep before time moves. Otherwise it could begin its sleep at the later
    // time and would not wake from this advance.
    if (!clock->wait_for_waiters(1)) return ::testing::AssertionFailure() << "the report is not waiting";
    clock->advance(CONNECT_REPORT_DELAY_MS);
    if (!task->wait_for_ms(20000)) return ::testing::AssertionFailure() << "the report did not end";
    return ::testing::AssertionSuccess();
  }

  struct Measured {
    std::vector<std::string> ids;
    std::string url;
  };
  std::vector<Measured> measured() {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::vector<test::RecordedRequest> uploads() const { return service.requests_for("uploadnodelatency"); }

  // Members are built in the order of declaration, so the virtual clock is in force before the
  // state and the shell exist, and it is destroyed after them.
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  rt::ScopedClock scoped_clock{clock};
  log::CaptureSink logs;
  test::FakeAccountService service;
  std::shared_ptr<state::BridgeState> state = std::make_shared<state::BridgeState>(http::Client{});
  shell::testing::Harness harness;
  std::mutex mutex;
  std::vector<Measured> calls;
  std::function<void()> during_measurement;
  std::function<void()> during_delay;
  // Trimmed ids, a blank one skipped, and the later of two results for one id wins.
  std::vector<json> answers = {json{{"latencyMs", 10}, {"nodeId", " plain "}}, json{{"latencyMs", nullptr}, {"nodeId", "de-1"}},
                               json{{"latencyMs", 5}, {"nodeId", " "}}, json{{"latencyMs", 44}, {"nodeId", "plain"}}};
  // Keeps the real delay and replaces only the measurement. The lambda uses members declared
  // above, which are destroyed after this one, so it does not outlive them.
  ScopedConnectReportSettings settings{ConnectReportSettings{
      CONNECT_REPORT_DELAY_MS, [this](const std::vector<std::string>& ids, const std::string& url) {
        {
          std::lock_guard lock(mutex);
          calls.push_back({ids, url});
        }
        // Runs outside the lock, so a hook could call measured() without blocking on the mutex.
        if (during_measurement) during_measurement();
        return answers;
      }}};
  std::shared_ptr<const core::Environment> saved_env_;
};

TEST_F(ConnectReport, MeasuresTheFilteredNodesTwoSecondsAfterTheStartAndUploadsOncePerRun) {
  start();
  auto task = pending();
  ASSERT_TRUE(task);
  ASSERT_TRUE(clock->wait_for_waiters(1));
  // One millisecond short of the delay the task must still be asleep, which pins the delay
  // exactly.
  clock->advance(CONNECT_REPORT_DELAY_MS - 1);
  EXPECT_EQ(clock->waiters(), 1u);
  EXPECT_TRUE(measured().empty());
  clock->advance(1);
  ASSERT_TRUE(task->wait_for_ms(20000));
  EXPECT_EQ(task->outcome(), rt::TaskOutcome::Completed);

  // "ru" and " RU " are local nodes for Russia; the node without a country stays; the one no
  // outbound can be built for is left out.
  const auto seen = measured();
  ASSERT_EQ(seen.size(), 1u);
  // Of ru-1, plain, de-1, ru-2 and odd, these two remain, in the order of the package.
  EXPECT_EQ(seen[0].ids, (std::vector<std::string>{"plain", "de-1"}));
  EXPECT_EQ(seen[0].url, kTestUrl);

  auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("X-User-Email"), "a@b.c");
  // The answers give plain first 10 and then 44, so 44 is sent; the blank id is dropped and de-1
  // keeps its null. The time is the virtual one after the delay, 2000 ms past 1700000000000.
  EXPECT_EQ(sent[0].body, R"({"client_ip":null,"latencies":{"de-1":null,"plain":44},"source":"connect",)"
                          R"("tested_at":1700000002000})");
  EXPECT_TRUE(state->connectLatencyReported.load());

  // Reported for this run: later starts spawn nothing.
  start();
  // The same task id means that the second start put no new task in the slot.
  EXPECT_EQ(pending()->id(), task->id());
  EXPECT_EQ(uploads().size(), 1u);
}

TEST_F(ConnectReport, AStopOneSecondAfterTheStartCancelsIt) {
  start();
  auto task = pending();
  ASSERT_TRUE(clock->wait_for_waiters(1));
  clock->advance(1000);
  // Read before the cancel, which must raise it by one. A report that can no longer be aborted
  // tells from this number that its connection is over.
  const auto generation = state->connectionGeneration.load();
  cancel_connect_latency_report(*state);
  ASSERT_TRUE(task->wait_for_ms(20000));
  EXPECT_EQ(task->outcome(), rt::TaskOutcome::Aborted);
  EXPECT_EQ(state->connectionGeneration.load(), generation + 1);
  EXPECT_FALSE(pending());
  // Far past the end of the delay, so a report that had survived the cancel would measure now.
  clock->advance(10000);
  EXPECT_TRUE(measured().empty());
  EXPECT_TRUE(uploads().empty());
  EXPECT_FALSE(state->connectLatencyReported.load());
}

TEST_F(ConnectReport, ANewerStartReplacesThePendingReport) {
  start();
  auto first = pending();
  ASSERT_TRUE(clock->wait_for_waiters(1));
  start();
  ASSERT_TRUE(first->wait_for_ms(20000));
  EXPECT_EQ(first->outcome(), rt::TaskOutcome::Aborted);
  // The slot must already hold the second task, since run_pending takes its handle from there.
  ASSERT_NE(pending()->id(), first->id());
  ASSERT_TRUE(run_pending());
  // Two starts lead to one measurement, because the first task was aborted in its sleep.
  EXPECT_EQ(measured().size(), 1u);
  EXPECT_EQ(uploads().size(), 1u);
}

TEST_F(ConnectReport, WithoutStoredCredentialsTheNextStartReportsAgain) {
  // A saved password without any e-mail to send it with.
  json session = login_session();
  // Together with the forgotten identity below this removes both places an e-mail could come from.
  session["user"] = json::object();
  ASSERT_TRUE(store::save_login_job(state->storeCache, "a@b.c", kPassword, session));
  ASSERT_TRUE(store::forget_login_identity_job(state->storeCache));
  start();
  ASSERT_TRUE(run_pending());
  // The measurement takes place all the same. Only the upload is missing, and the run stays
  // unreported so that a later start may try again.
  EXPECT_EQ(measured().size(), 1u);
  EXPECT_TRUE(uploads().empty());
  EXPECT_FALSE(state->connectLatencyReported.load());

  ASSERT_TRUE(store::save_login_job(state->storeCache, "a@b.c", kPassword, login_session()));
  start();
  ASSERT_TRUE(run_pending());
  // The second start measures afresh instead of sending the earlier result.
  EXPECT_EQ(measured().size(), 2u);
  EXPECT_EQ(uploads().size(), 1u);
  EXPECT_TRUE(state->connectLatencyReported.load());
}

TEST_F(ConnectReport, AFailedServiceCallStillCountsAsReported) {
  service.answer("uploadnodelatency", {500, "{}", {}, {}});
  start();
  ASSERT_TRUE(run_pending());
  EXPECT_EQ(uploads().size(), 1u);
  EXPECT_EQ(logs.count_containing("[latency] Failed to upload connect latency report: API_HTTP_ERROR"), 1u);
  // The flag follows the attempt, not its success, so a failing service is not asked again at
  // later starts of the same run.
  EXPECT_TRUE(state->connectLatencyReported.load());
}

TEST_F(ConnectReport, AConnectionChangeDuringTheMeasurementDiscardsIt) {
  struct Case {
    const char* name;
    std::function<void(state::BridgeState&)> change;
  };
  // Each change alone must be enough to discard the result. The second raises the generation
  // without aborting the task, as a stop does when it comes too late, so the report has to compare
  // it with the number from its own start.
  const Case cases[] = {
      {"EngineLost", [](state::BridgeState& s) { s.runtimeActive.store(false); }},
      {"StoppedTooLateToAbort", [](state::BridgeState& s) { s.connectionGeneration.fetch_add(1); }},
      {"ExitBegan", [](state::BridgeState& s) { s.quitting.store(true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // start() sets runtimeActive again but leaves this flag alone, so a case must not inherit it.
    state->quitting.store(false);
    logs.clear();
    during_measurement = [&] { c.change(*state); };
    start();
    ASSERT_TRUE(run_pending());
    EXPECT_EQ(logs.count_containing(kDiscarded), 1u);
    EXPECT_TRUE(uploads().empty());
    EXPECT_FALSE(state->connectLatencyReported.load());
  }
  // One call per case shows that the reports were dropped after measuring and not before.
  EXPECT_EQ(measured().size(), 3u);
}

TEST_F(ConnectReport, ReportsThatEndBeforeMeasuring) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string warning;  // empty: ends without a word
  };
  const Case cases[] = {
      {"EngineGoneDuringTheDelay", [this] { during_delay = [this] { state->runtimeActive.store(false); }; }, ""},
      {"ExitDuringTheDelay", [this] { during_delay = [this] { state->quitting.store(true); }; }, ""},
      {"NoCachedLogin", [this] { ASSERT_TRUE(store::clear_login_cache_job(state->storeCache)); },
       "AUTH_REAUTH_REQUIRED"},
      {"OnlyLocalNodes",
       [this] {
         // Both packages get nothing but Russian nodes, so no node is left to measure whichever
         // package is read.
         json session = login_session();
         session["packages"][0]["node"] = json::array({node(1, "ru-3", "RU")});
         session["packages"][1]["node"] = json::array({node(1, "ru-1", "RU")});
         ASSERT_TRUE(store::save_login_job(state->storeCache, "a@b.c", kPassword, session));
       },
       ""},
      {"NoConfiguration", [this] { state->runtimeAppConfig.write().guard->reset(); },
       "RUNTIME_CONFIG_NOT_READY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    // Clears the hook of the case before; only the first two cases set one.
    during_delay = nullptr;
    state->quitting.store(false);
    c.arrange();
    start();
    auto task = pending();
    ASSERT_TRUE(clock->wait_for_waiters(1));
    // The task is asleep and time has not moved yet, so the change falls inside the delay.
    if (during_delay) during_delay();
    clock->advance(CONNECT_REPORT_DELAY_MS);
    ASSERT_TRUE(task->wait_for_ms(20000));
    EXPECT_EQ(logs.count_containing(kFailed), c.warning.empty() ? 0u : 1u);
    if (!c.warning.empty()) {
      const auto records = logs.records();
      const auto warning = std::find_if(records.begin(), records.end(),
                                        [&](const log::Record& r) { return r.text == kFailed + c.warning; });
      ASSERT_NE(warning, records.end());
      EXPECT_EQ(warning->level, log::Level::Warn);
      EXPECT_EQ(warning->target, "taloma_wevra_lib::runtime");
    }
    // Counts all lines of this feature: a silent case must log none of them, and a warning must be
    // the only one.
    EXPECT_EQ(logs.count_containing("[latency]"), c.warning.empty() ? 0u : 1u);
    EXPECT_TRUE(measured().empty());
    EXPECT_TRUE(uploads().empty());
    // Had a case set this flag, the next start would spawn nothing.
    EXPECT_FALSE(state->connectLatencyReported.load());
    // Put back what the case took away.
    ASSERT_TRUE(store::save_login_job(state->storeCache, "a@b.c", kPassword, login_session()));
    install_config();
  }
}

TEST_F(ConnectReport, TheOrderlyExitCancelsIt) {
  start();
  auto task = pending();
  ASSERT_TRUE(clock->wait_for_waiters(1));
  // Goes through the services the exit really uses, so the test also fails if the exit is no
  // longer connected to the cancel.
  app::default_exit_services().cancel_connect_latency_report(*state);
  ASSERT_TRUE(task->wait_for_ms(20000));
  EXPECT_EQ(task->outcome(), rt::TaskOutcome::Aborted);
  EXPECT_FALSE(pending());
  clock->advance(10000);
  EXPECT_TRUE(measured().empty());
}

}  // namespace
}  // namespace taloma::latency_probe
