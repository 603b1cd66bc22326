#include "latency_probe/connect_report.hpp"

#include <signal.h>

#include <future>
#include <set>

#include <gtest/gtest.h>

#include "app/run_events.hpp"
#include "core/environment.hpp"
#include "core/log.hpp"
#include "rt/clock.hpp"
#include "runtime_config/runtime_config.hpp"
#include "support/fake_account.hpp"
#include "support/test_pki.hpp"
#include "vpn_runtime_fixture.hpp"

namespace taloma::test {
namespace {

using latency_probe::CONNECT_REPORT_DELAY_MS;

constexpr const char* kDiscarded = "[latency] Discarded connect latency report: connection changed mid-test";

// The connect latency report after real starts on the stand-in engine, in virtual time. The
// product has a Russian node, one without a country and a German one; the settings say "russia"
// with local nodes off. The engine answers the delay tests of the two others at once.
class ConnectLatencyReport : public VpnRuntimeTest {
 protected:
  void SetUp() override {
    VpnRuntimeTest::SetUp();
    saved_env_ = std::make_shared<core::Environment>(core::environment());
    trust_test_ca();
    // Virtual time runs only while a start or a stop wants it, so the engine gets real time to listen.
    services.ready_wait.attempts = 1000;
    install_services();
    prepare({{"delay", {{"plain", 42}, {"de-1", 57}}}});
    save_nodes(true);
    auto settings = selection::default_user_settings();
    settings.proxyMode = selection::ProxyMode::SystemProxy;
    settings.usageRegion = selection::UsageRegion::Russia;
    settings.localNodesEnabled = false;
    ASSERT_TRUE(selection::save_user_settings_job(state->storeCache, settings));
    auto config = service.config();
    config.latencyTestUrl = "http://127.0.0.1:9/generate_204";
    ASSERT_TRUE(runtime_config::store_runtime_app_config(*state, std::move(config)));
    service.answer_success("uploadnodelatency");
    start_app();
  }
  void TearDown() override {
    latency_probe::cancel_connect_latency_report(*state);
    if (const auto pid = tracked_pid()) ::kill(*pid, SIGKILL);
    // The exit watcher notices and ends; nothing may stay parked on this clock.
    settle();
    core::set_environment(saved_env_);
    VpnRuntimeTest::TearDown();
  }

  // The production delay; the measurement is the real one unless a test sets `measure` before its
  // first start.
  void provide_extra(state::Provisions& provisions) override {
    VpnRuntimeTest::provide_extra(provisions);
    provisions.provide(std::make_shared<latency_probe::ConnectReportSettings>(latency_probe::ConnectReportSettings{
        .delay_ms = CONNECT_REPORT_DELAY_MS,
        .measure = [this](const state::BridgeState& s, const std::vector<std::string>& ids, const std::string& url) {
          return measure ? measure(s, ids, url) : latency_probe::measure_running_engine(s, ids, url);
        }}));
  }

  // The login with the three nodes; without credentials the session names no e-mail and none is
  // remembered, so nothing can be uploaded.
  void save_nodes(bool credentials) {
    auto node = [](const char* id, const char* country) {
      json n = socks_node(id);
      if (country) n["country"] = country;
      return n;
    };
    const json packages = json::array(
        {{{"sid", 7}, {"uuid", "cred"}, {"node", {node("ru-1", "ru"), node("plain", nullptr), node("de-1", "DE")}}}});
    json session = {{"user", credentials ? json{{"email", "user@example.com"}} : json::object()}, {"packages", packages}};
    ASSERT_TRUE(store::save_login_job(state->storeCache, "user@example.com", "secret-pass", session));
    if (!credentials) {
      ASSERT_TRUE(store::forget_login_identity_job(state->storeCache));
    }
  }

  // Runs `fn` on its own thread, moving virtual time on in 10 ms steps while `may_advance` holds.
  template <class F>
  auto pumped(F fn, const std::function<bool()>& may_advance) {
    auto done = std::async(std::launch::async, std::move(fn));
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      if (clock->waiters() > 0 && may_advance()) clock->advance(10);
    }
    return done.get();
  }
  // Time stands still from the moment the engine counts as up, so the report's wait starts
  // at the time the start ended.
  json start() {
    const json reply = pumped([&] { return call("vpn:start", json::object()); },
                              [&] { return !state->runtimeActive.load(); });
    EXPECT_EQ(reply["data"]["state"], "connected") << reply.dump();
    return reply;
  }
  // Time moves only once the stop has taken the report away.
  json stop() {
    const json reply = pumped([&] { return call("vpn:stop", nullptr); }, [&] { return !report_in_flight(); });
    EXPECT_EQ(reply["data"]["state"], "disconnected") << reply.dump();
    settle();
    return reply;
  }
  // Wakes every parked wait until none is left: the exit watcher of a stopped or killed engine
  // ends, and so does a selector synchronisation still waiting for it (it would park beside the
  // next start's report otherwise). A killed engine may not be reaped by the watcher's first look,
  // which then parks again: none is left only once the engine is gone from the slot.
  void settle() {
    EXPECT_TRUE(wait_until([&] {
      if (clock->waiters() > 0) clock->advance(500);
      return !tracked_pid() && clock->waiters() == 0 && selector_syncs_finished();
    }));
  }
  // After a start: the exit watcher and the report are parked.
  ::testing::AssertionResult report_waiting() {
    if (!pending()) return ::testing::AssertionFailure() << "no report was spawned";
    if (!wait_until([&] { return clock->waiters() == 2; })) {
      return ::testing::AssertionFailure() << clock->waiters() << " waits are parked";
    }
    return ::testing::AssertionSuccess();
  }

  std::optional<rt::TaskHandle> pending() { return *state::lock_connect_latency_report_task(*state); }
  bool report_in_flight() {
    auto task = pending();
    return task && !task->is_finished();
  }
  // The node ids of the delay tests the engine was asked for.
  std::multiset<std::string> delay_tests() const {
    std::multiset<std::string> out;
    for (const auto& r : engine_requests("engine", "GET")) {
      const std::string target = r["target"];
      const std::string prefix = "/proxies/";
      const auto end = target.find("/delay?");
      if (target.starts_with(prefix) && end != std::string::npos) out.insert(target.substr(prefix.size(), end - prefix.size()));
    }
    return out;
  }
  std::vector<RecordedRequest> uploads() const { return service.requests_for("uploadnodelatency"); }

  // The orderly exit as the application hands it in, except that the process stays: the tray
  // teardown only reports that it was reached.
  void manage_extra(shell::Builder& builder) override {
    auto exit = std::make_shared<app::ExitServices>(app::application_exit_services());
    exit->shutdown_tray = [reached = shut_down](const shell::AppHandle&, std::optional<rt::TaskHandle>) {
      reached->set_value();
    };
    builder.manage(std::move(exit));
  }
  std::shared_ptr<std::promise<void>> shut_down = std::make_shared<std::promise<void>>();

  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  rt::ScopedClock scoped_clock{clock};
  log::CaptureSink logs;
  FakeAccountService service;
  std::shared_ptr<const core::Environment> saved_env_;
  latency_probe::MeasureRunningEngine measure;
};

TEST_F(ConnectLatencyReport, MeasuresTheFilteredNodesTwoSecondsAfterTheStartAndUploadsOncePerRun) {
  start();
  auto task = pending();
  ASSERT_TRUE(report_waiting());
  clock->advance(CONNECT_REPORT_DELAY_MS - 1);
  EXPECT_FALSE(task->is_finished());
  EXPECT_TRUE(delay_tests().empty());
  clock->advance(1);
  ASSERT_TRUE(task->wait_for_ms(20000));
  EXPECT_EQ(task->outcome(), rt::TaskOutcome::Completed);

  // The Russian node is local for "russia"; the one without a country is not.
  EXPECT_EQ(delay_tests(), (std::multiset<std::string>{"de-1", "plain"}));
  const auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("X-User-Email"), "user@example.com");
  EXPECT_EQ(sent[0].body, R"({"client_ip":null,"latencies":{"de-1":57,"plain":42},"source":"connect","tested_at":)" +
                              std::to_string(clock->now_unix_ms()) + "}");
  EXPECT_TRUE(state->connectLatencyReported.load());

  // The next start of the run spawns no report.
  stop();
  start();
  EXPECT_FALSE(pending());
  clock->advance(10 * CONNECT_REPORT_DELAY_MS);
  EXPECT_TRUE(delay_tests().empty());
  EXPECT_EQ(uploads().size(), 1u);
}

TEST_F(ConnectLatencyReport, AStopOneSecondAfterTheStartCancelsIt) {
  start();
  auto task = pending();
  ASSERT_TRUE(report_waiting());
  clock->advance(1000);
  const auto generation = state->connectionGeneration.load();
  stop();
  EXPECT_EQ(task->outcome(), rt::TaskOutcome::Aborted);
  EXPECT_GT(state->connectionGeneration.load(), generation);
  EXPECT_FALSE(pending());
  clock->advance(10 * CONNECT_REPORT_DELAY_MS);
  EXPECT_TRUE(delay_tests().empty());
  EXPECT_TRUE(uploads().empty());
  EXPECT_FALSE(state->connectLatencyReported.load());
}

TEST_F(ConnectLatencyReport, WithoutCredentialsNothingIsUploadedAndTheNextStartReportsAgain) {
  save_nodes(false);
  start();
  auto first = pending();
  ASSERT_TRUE(report_waiting());
  clock->advance(CONNECT_REPORT_DELAY_MS);
  ASSERT_TRUE(first->wait_for_ms(20000));
  EXPECT_EQ(delay_tests().size(), 2u);
  EXPECT_TRUE(uploads().empty());
  EXPECT_FALSE(state->connectLatencyReported.load());
  stop();

  save_nodes(true);
  start();
  auto second = pending();
  ASSERT_TRUE(second);
  EXPECT_NE(second->id(), first->id());
  ASSERT_TRUE(report_waiting());
  clock->advance(CONNECT_REPORT_DELAY_MS);
  ASSERT_TRUE(second->wait_for_ms(20000));
  EXPECT_EQ(uploads().size(), 1u);
  EXPECT_TRUE(state->connectLatencyReported.load());
}

TEST_F(ConnectLatencyReport, AnEngineLostDuringTheMeasurementDiscardsTheReport) {
  // The measurement is the real one; it is held once the engine has answered.
  std::promise<void> measured;
  std::promise<void> release;
  measure = [&, gate = release.get_future().share()](const state::BridgeState& s, const std::vector<std::string>& ids,
                                                     const std::string& url) {
    auto results = latency_probe::measure_running_engine(s, ids, url);
    measured.set_value();
    gate.wait();
    return results;
  };
  start();
  auto task = pending();
  ASSERT_TRUE(report_waiting());
  clock->advance(CONNECT_REPORT_DELAY_MS);
  ASSERT_EQ(measured.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(delay_tests().size(), 2u);

  // The engine dies; its exit watcher notices on its next look.
  const auto pid = tracked_pid();
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  EXPECT_TRUE(wait_until([&] {
    if (clock->waiters() > 0) clock->advance(100);
    return !state->runtimeActive.load();
  }));
  release.set_value();
  ASSERT_TRUE(task->wait_for_ms(20000));

  const auto records = logs.records();
  const auto line = std::find_if(records.begin(), records.end(), [](const log::Record& r) { return r.text == kDiscarded; });
  ASSERT_NE(line, records.end());
  EXPECT_EQ(line->level, log::Level::Info);
  EXPECT_EQ(logs.count_containing(kDiscarded), 1u);
  EXPECT_TRUE(uploads().empty());
  EXPECT_FALSE(state->connectLatencyReported.load());
}

TEST_F(ConnectLatencyReport, TheOrderlyExitCancelsIt) {
  start();
  auto task = pending();
  ASSERT_TRUE(report_waiting());
  clock->advance(1000);
  {
    // The exit's stop waits for this permit, so only the exit's own cancellation reaches the report.
    auto permit = state->vpnOperationLock.try_lock();
    ASSERT_TRUE(permit);
    app::begin_graceful_exit(app());
    ASSERT_TRUE(task->wait_for_ms(5000));
    EXPECT_EQ(task->outcome(), rt::TaskOutcome::Aborted);
    EXPECT_FALSE(pending());
  }
  // The exit's own stop of the engine then runs in virtual time.
  auto ended = shut_down->get_future();
  EXPECT_TRUE(wait_until([&] {
    if (clock->waiters() > 0) clock->advance(10);
    return ended.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  }));
  EXPECT_FALSE(tracked_pid());
  clock->advance(10 * CONNECT_REPORT_DELAY_MS);
  EXPECT_TRUE(delay_tests().empty());
  EXPECT_TRUE(uploads().empty());
}

}  // namespace
}  // namespace taloma::test
