#include "runtime/watchdog.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>

#include "core/log.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"
#include "runtime/vpn_app_fixture.hpp"
#include "runtime_config/runtime_config.hpp"
#include "support/fake_vpn_control.hpp"

namespace taloma::runtime {
namespace {

using nlohmann::json;

// ifconfig output whose en0 address the tests change; the other interfaces must never count.
std::string ifconfig_text(const std::string& en0_address, const std::string& extra = "") {
  return "lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384\n"
         "\tinet 127.0.0.1 netmask 0xff000000\n"
         "en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
         "\tinet6 fe80::1%en0 prefixlen 64 scopeid 0x6\n"
         "\tinet " +
         en0_address + " netmask 0xffffff00 broadcast 192.168.1.255\n" + extra;
}

constexpr const char* kChangeSeen = "TUN watchdog detected a physical network environment change";
constexpr const char* kNotReady = "TUN watchdog: runtime app config not ready yet";
constexpr const char* kRestarting = "restarting runtime (attempt";
constexpr const char* kRecovered = "TUN watchdog confirm probes recovered";
constexpr const char* kGivingUp = "TUN watchdog giving up after 3 consecutive recovery attempts";

class TunWatchdog : public test::VpnAppTest {
 protected:
  void SetUp() override {
    set_ifconfig(ifconfig_text("192.168.1.20"));
    options->fingerprint = std::make_shared<platform::IfconfigFingerprint>(
        [this](core::Command, std::uint32_t) -> std::optional<core::CommandOutput> {
          std::lock_guard lock(ifconfig_mutex_);
          if (!ifconfig_) return std::nullopt;
          return core::CommandOutput{0, *ifconfig_, ""};
        },
        "/sbin/ifconfig");
    VpnAppTest::SetUp();
    start_app();
    control->on_start([](const std::shared_ptr<state::BridgeState>& state, const http::Client& client) {
      start_tun_watchdog(state, client);
    });
    test::FakeVpnControl::make_tun_runtime(*state);
  }
  void TearDown() override {
    // Every watchdog, the held one and those the restarts started, has ended before the fixture
    // goes: they read its ifconfig text and would otherwise sleep on the next test's clock. Each
    // holds a copy of the options, so the fingerprint source is shared by nobody else then. A
    // restart under way may still start one; it is out of date at its first tick.
    control->on_start({});
    if (task) task->abort();
    EXPECT_TRUE(test::wait_until([&] {
      if (state) state->watchdogGeneration.fetch_add(1);
      if (clock->waiters() > 0) clock->advance(options->normal_interval_ms);
      return options->fingerprint.use_count() == 1;
    }));
    if (task) task->wait();
    VpnAppTest::TearDown();
  }
  void provide_extra(state::Provisions& provisions) override {
    provisions.provide(options).provide(std::shared_ptr<VpnControl>(control));
  }

  // None: the command fails.
  void set_ifconfig(std::optional<std::string> text) {
    std::lock_guard lock(ifconfig_mutex_);
    ifconfig_ = std::move(text);
  }
  void with_remote_config() {
    runtime_config::RemoteAppConfig config;
    config.latencyTestUrl = "http://127.0.0.1:9/generate_204";
    ASSERT_TRUE(runtime_config::store_runtime_app_config(*state, config));
  }
  // A watchdog for the current generation that this test holds the handle of.
  void start_watchdog() {
    const std::uint64_t generation = state->watchdogGeneration.fetch_add(1) + 1;
    task = rt::spawn([held = state, generation, client = state->shared_client, o = *options] {
      tun_watchdog(held, generation, client, o);
    });
    ASSERT_TRUE(clock->wait_for_waiters(1));
  }
  // Moves virtual time on by `ms` and waits until a watchdog sleeps again or the held one ended.
  void tick(std::uint64_t ms) {
    ASSERT_TRUE(clock->wait_for_waiters(1));
    clock->advance(ms);
    ASSERT_TRUE(test::wait_until([&] { return clock->waiters() >= 1 || (task && task->is_finished()); }));
  }
  // Into fast mode through a new address on en0.
  void change_network(const std::string& en0_address) {
    set_ifconfig(ifconfig_text(en0_address));
    const auto seen = logs.count_containing(kChangeSeen);
    tick(options->normal_interval_ms);
    ASSERT_EQ(logs.count_containing(kChangeSeen), seen + 1);
  }
  // The probe answers: a good delay from the engine, or no engine at all.
  void engine_up() {
    ++engine_runs_;
    engine_ = &run_engine(engine_config("e" + std::to_string(engine_runs_), {{"delay", {{"selectorMain", 42}}}}),
                          "e" + std::to_string(engine_runs_));
  }
  void engine_down() {
    if (!engine_) return;
    engine_->signal(SIGTERM);
    ASSERT_TRUE(engine_->wait_for(std::chrono::seconds(10)));
    engine_ = nullptr;
  }

  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  rt::ScopedClock scoped_clock{clock};
  std::shared_ptr<TunWatchdogOptions> options = std::make_shared<TunWatchdogOptions>();
  std::shared_ptr<test::FakeVpnControl> control = std::make_shared<test::FakeVpnControl>();
  std::optional<rt::TaskHandle> task;
  log::CaptureSink logs;

 private:
  std::mutex ifconfig_mutex_;
  std::optional<std::string> ifconfig_;
  test::ChildProcess* engine_ = nullptr;
  int engine_runs_ = 0;
};

TEST_F(TunWatchdog, OnlyANewPhysicalIpv4AddressSwitchesToFastMode) {
  start_watchdog();
  struct Step {
    const char* name;
    std::string text;
    bool switches;
  };
  const std::string base = ifconfig_text("192.168.1.20");
  const Step steps[] = {
      {"utun3 address", base + "utun3: flags=8051<UP,POINTOPOINT>\n\tinet 172.19.0.1 --> 172.19.0.1\n", false},
      {"awdl0 and bridge100", base + "awdl0: flags=1\n\tinet 169.254.1.1\nbridge100: flags=1\n\tinet 192.168.64.1\n",
       false},
      {"tun0 and lo1", base + "tun0: flags=1\n\tinet 10.8.0.2\nlo1: flags=1\n\tinet 127.0.0.9\n", false},
      {"IPv6 only", base + "\tinet6 2001:db8::5 prefixlen 64\n", false},
      {"new en0 address", ifconfig_text("10.0.0.5"), true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    set_ifconfig(s.text);
    tick(options->normal_interval_ms);
    EXPECT_EQ(logs.count_containing(kChangeSeen), s.switches ? 1u : 0u);
  }
  // Fast mode without a remote configuration: a warning every fast interval, never a failure.
  for (int i = 1; i <= 4; ++i) {
    tick(options->fast_interval_ms);
    EXPECT_EQ(logs.count_containing(kNotReady), static_cast<std::size_t>(i));
  }
  EXPECT_EQ(control->stops.load(), 0);
  EXPECT_FALSE(task->is_finished());
}

TEST_F(TunWatchdog, AFingerprintMissingAtTheStartNeverDetectsAChange) {
  set_ifconfig(std::nullopt);
  start_watchdog();
  for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    set_ifconfig(ifconfig_text(address));
    tick(options->normal_interval_ms);
  }
  EXPECT_EQ(logs.count_containing(kChangeSeen), 0u);
}

TEST_F(TunWatchdog, AWatchdogOutlivingTheApplicationHoldsItsState) {
  start_watchdog();
  const std::weak_ptr<state::BridgeState> weak = state;
  stop_app();
  state.reset();
  EXPECT_FALSE(weak.expired()) << "the sleeping watchdog holds the state";
  // It looks at the state again at its tick and lets go once it ends.
  tick(options->normal_interval_ms);
  EXPECT_FALSE(task->is_finished());
  task->abort();
  task->wait();
  EXPECT_TRUE(weak.expired());
}

TEST_F(TunWatchdog, AlternatingProbesNeverRestartAndTwoGoodOnesResetTheRecoveries) {
  with_remote_config();
  state->watchdogRecoveries.store(2);
  start_watchdog();
  change_network("10.0.0.5");
  for (int round = 0; round < 2; ++round) {
    engine_up();
    tick(options->fast_interval_ms);  // good
    engine_down();
    tick(options->fast_interval_ms);  // failed
  }
  EXPECT_EQ(logs.count_containing(kRestarting), 0u);
  EXPECT_EQ(logs.count_containing(kRecovered), 0u);
  EXPECT_EQ(control->stops.load(), 0);
  EXPECT_EQ(state->watchdogRecoveries.load(), 2u);

  // Still fast: two good probes at the fast interval end it and clear the count.
  engine_up();
  tick(options->fast_interval_ms);
  tick(options->fast_interval_ms);
  EXPECT_EQ(logs.count_containing(kRecovered), 1u);
  EXPECT_EQ(state->watchdogRecoveries.load(), 0u);
  // Normal again, with the changed network as the new baseline.
  tick(options->normal_interval_ms);
  EXPECT_EQ(logs.count_containing(kChangeSeen), 1u);
  EXPECT_EQ(control->stops.load(), 0);
}

TEST_F(TunWatchdog, RestartsThreeTimesAcrossWatchdogsThenGivesUpLeavingTheEngine) {
  with_remote_config();
  // Started as a TUN start starts it, so each restart's own watchdog takes over.
  start_tun_watchdog(state, state->shared_client);
  ASSERT_TRUE(clock->wait_for_waiters(1));  // its baseline is taken
  const char* addresses[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"};
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    const auto generation = state->watchdogGeneration.load();
    change_network(addresses[attempt - 1]);
    tick(options->fast_interval_ms);
    EXPECT_EQ(control->stops.load(), attempt - 1);
    tick(options->fast_interval_ms);
    EXPECT_EQ(control->stops.load(), attempt);
    EXPECT_EQ(control->marks.load(), attempt);
    EXPECT_EQ(control->starts.load(), attempt);
    EXPECT_EQ(state->watchdogRecoveries.load(), static_cast<std::uint32_t>(attempt));
    EXPECT_EQ(logs.count_containing(
                  fmt::format("confirmed 2 consecutive failed probes, restarting runtime (attempt {})", attempt)),
              1u);
    // The restart's start began a new watchdog; the old one ended.
    EXPECT_EQ(state->watchdogGeneration.load(), generation + 1);
    // The old one lets go of the lock and the busy flag after its new watchdog is under way.
    EXPECT_TRUE(test::wait_until(
        [&] { return !state->vpnOperationInProgress.load() && !state->vpnOperationLock.is_locked(); }));
    // The new one is in normal mode: two fast intervals pass without a probe.
    ASSERT_TRUE(clock->wait_for_waiters(1));
    clock->advance(2 * options->fast_interval_ms);
    ASSERT_TRUE(clock->wait_for_waiters(1));
    EXPECT_EQ(control->starts.load(), attempt);
    tick(options->normal_interval_ms - 2 * options->fast_interval_ms);
  }

  change_network(addresses[3]);
  tick(options->fast_interval_ms);
  ASSERT_TRUE(clock->wait_for_waiters(1));
  clock->advance(options->fast_interval_ms);
  ASSERT_TRUE(test::wait_until([&] { return logs.any_text_contains(kGivingUp); }));
  ASSERT_TRUE(test::wait_until([&] { return state::read_runtime_status(*state).state == state::VpnState::Error; }));
  EXPECT_EQ(state::read_runtime_status(*state).detail, "TUN_WATCHDOG_RECOVERY_EXHAUSTED");
  EXPECT_EQ(control->stops.load(), 3);
  EXPECT_TRUE(vpn_process::active_runtime_snapshot(*state));
  EXPECT_EQ(state->watchdogRecoveries.load(), 4u);
  const auto events = status_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["detail"], "TUN_WATCHDOG_RECOVERY_EXHAUSTED");
}

TEST_F(TunWatchdog, AFailedStopOrStartStaysInFastModeForTheNextAttempt) {
  with_remote_config();
  start_watchdog();
  change_network("10.0.0.5");
  control->fail_stop(core::make_app_error("VPN_STOP_UNCONFIRMED", "still there"));
  tick(options->fast_interval_ms);
  tick(options->fast_interval_ms);
  EXPECT_EQ(logs.count_containing("TUN watchdog failed to stop stalled runtime"), 1u);
  EXPECT_EQ(control->starts.load(), 0);

  control->fail_stop(std::nullopt);
  control->fail_start(core::make_app_error("VPN_START_FAILED", "no"));
  tick(options->fast_interval_ms);  // the counter stayed at 2: this failure is attempt 2
  EXPECT_EQ(logs.count_containing("restarting runtime (attempt 2)"), 1u);
  EXPECT_EQ(logs.count_containing("TUN watchdog failed to restart runtime"), 1u);
  EXPECT_EQ(control->stops.load(), 2);
  EXPECT_FALSE(task->is_finished());
  EXPECT_FALSE(state->vpnOperationLock.is_locked());
}

TEST_F(TunWatchdog, PauseStopQuitOrLostRuntimeEndItWithoutARestart) {
  with_remote_config();
  struct Case {
    const char* name;
    std::function<void()> act;
  };
  const Case cases[] = {
      {"pause raises the generation",
       [&] {
         state->watchdogGeneration.fetch_add(1);
         state->pauseState.lock().guard->pauseUntilMs = clock->now_unix_ms() + 60000;
       }},
      {"pause seen under the lock",
       [&] { state->pauseState.lock().guard->pauseUntilMs = clock->now_unix_ms() + 60000; }},
      {"user stop", [&] { state->vpnStopping.store(true); }},
      {"quitting", [&] { state->quitting.store(true); }},
      {"runtime inactive", [&] { state->runtimeActive.store(false); }},
      {"local runtime",
       [&] {
         (void)vpn_process::record_active_runtime(*state, vpn_process::RuntimeKind::LocalSystemProxy, "p", "/b", "/c");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeVpnControl::make_tun_runtime(*state);
    state->runtimeActive.store(true);
    state->pauseState.lock().guard->pauseUntilMs.reset();
    state->vpnStopping.store(false);
    state->quitting.store(false);
    start_watchdog();
    change_network("10.0.0.2");
    tick(options->fast_interval_ms);  // first failure
    c.act();
    clock->advance(options->fast_interval_ms);
    ASSERT_TRUE(task->wait_for_ms(10000));
    EXPECT_EQ(control->stops.load(), 0);
    EXPECT_FALSE(state->vpnOperationLock.is_locked());
    set_ifconfig(ifconfig_text("192.168.1.20"));
    logs.clear();
  }
}

}  // namespace
}  // namespace taloma::runtime
