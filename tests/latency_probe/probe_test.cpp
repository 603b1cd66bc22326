/*
 * Runs latency tests through the fixture against a recorded sing-box process and checks when that
 * process is started, reused, replaced and stopped. SetUp stores two packages and a fixed delay
 * per node; a test then selects a product, calls test_latency and compares the whole reply. The
 * recorded pid and the event log afterwards show what became of the process. Tests that depend on
 * the four-second idle stop switch to the virtual clock first, run the call through pumped, and
 * wait for the idle stop to be registered before they advance time.
 */
#include "latency_probe/probe.hpp"

#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

#include "app/run_events.hpp"
#include "latency_probe/probe_fixture.hpp"

namespace taloma::latency_probe {
namespace {

using nlohmann::json;
using test::wait_until;

class LatencyProbe : public test::ProbeAppTest {
 protected:
  // The base SetUp has to run first, since the login, the remote configuration and the knobs are
  // laid on what it prepares. The three delays differ, so a reply also tells which node was
  // measured.
  void SetUp() override {
    ProbeAppTest::SetUp();
    save_login(json::array({package(7, {"n1", "n2"}), package(12, {"m1"})}));
    install_remote_config();
    set_knobs({{"delay", {{"n1", 33}, {"n2", 44}, {"m1", 55}}}});
  }
  // Builds the complete success envelope, so comparing against it also fails on an extra result or
  // on an error beside the data.
  static json one_result(const std::string& id, std::uint64_t ms) {
    return {{"ok", true}, {"data", {{"results", json::array({{{"latencyMs", ms}, {"nodeId", id}}})}}}, {"error", nullptr}};
  }
  // Narrows the stop events to one process, because a test that replaces its probe has two pids in
  // the same log. An empty list means that no stop was logged for that pid.
  std::vector<json> stops_of(pid_t pid) const {
    std::vector<json> out;
    for (const auto& e : log_events("stop")) {
      if (e["pid"] == pid) out.push_back(e);
    }
    return out;
  }
};

// Counted from the first idle stop's registration, the second test comes at 1000 ms and moves the
// end from 4000 to 5000 ms. The steps below add up to 4000, 4999 and 5000.
TEST_F(LatencyProbe, TestsOneSecondApartShareOneProbeStoppedFourSecondsAfterTheSecond) {
  use_virtual_clock();
  select_product(7);
  EXPECT_EQ(pumped([&] { return test_latency({"n1"}); }), one_result("n1", 33));
  const pid_t pid = recorded_pid();
  ASSERT_GT(pid, 0);
  // The clock must not move before the idle stop is waiting on it, or its four seconds would be
  // counted from a later time.
  ASSERT_TRUE(virtual_clock->wait_for_waiters(1));  // the first idle stop

  virtual_clock->advance(1000);
  // Reuse sleeps nowhere, so nothing moves time on meanwhile.
  EXPECT_EQ(test_latency({"n2"}), one_result("n2", 44));
  EXPECT_EQ(started_pids(), std::vector<pid_t>{pid});
  // Reuse does not remove the first idle stop: it goes on waiting beside the second one.
  ASSERT_TRUE(virtual_clock->wait_for_waiters(2));

  // The first test's idle stop comes and finds the probe retagged.
  virtual_clock->advance(3000);
  // One waiter left shows that the first idle stop has woken and finished. Without this wait the
  // pid check below could pass merely because it ran too early.
  ASSERT_TRUE(wait_for_waiters_exactly(1));
  EXPECT_EQ(recorded_pid(), pid);
  virtual_clock->advance(999);
  EXPECT_EQ(recorded_pid(), pid);
  virtual_clock->advance(1);
  // The stop runs in the background once its time has come, so the test pumps until the record is
  // cleared and the process is gone.
  ASSERT_TRUE(pump_until([&] { return recorded_pid() == -1 && gone(pid); }));
  // Asserted rather than expected, because the next check indexes the first element.
  ASSERT_EQ(stops_of(pid).size(), 1u);
  EXPECT_EQ(stops_of(pid)[0]["by"], "SIGTERM");
  // The configuration stays on disk.
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "sing-box" / "latency-probe" / "config.json"));
}

// Both packages are in the login, so only the selected product changes between the two calls. The
// key recorded with the probe decides that the running one cannot be reused.
TEST_F(LatencyProbe, AnotherProductStopsTheOldProbeBeforeTheNewOneStarts) {
  select_product(7);
  EXPECT_EQ(test_latency({"n1"}), one_result("n1", 33));
  const pid_t old_pid = recorded_pid();
  select_product(12);
  EXPECT_EQ(test_latency({"m1"}), one_result("m1", 55));
  const pid_t new_pid = recorded_pid();
  ASSERT_NE(new_pid, old_pid);
  EXPECT_EQ(recorded_key(), 12);
  EXPECT_TRUE(gone(old_pid));
  // The old probe's stop is logged before the new probe's start: they never shared the port.
  const auto events = log_events();
  // Gives an event's position in the log, or -1 when it is absent. A missing stop would therefore
  // count as earlier than the start, which is why its presence is asserted before the positions
  // are compared.
  auto at = [&](const std::string& event, pid_t pid) {
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i]["event"] == event && events[i]["pid"] == pid) return static_cast<long>(i);
    }
    return -1L;
  };
  ASSERT_GE(at("stop", old_pid), 0);
  EXPECT_LT(at("stop", old_pid), at("start", new_pid));
}

TEST_F(LatencyProbe, ADeadProbeIsReplacedForTheSameProduct) {
  select_product(7);
  EXPECT_EQ(test_latency({"n1"}), one_result("n1", 33));
  const pid_t first = recorded_pid();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // kill returns before the process has ended. Waiting for the zombie state makes sure the next
  // test meets a probe that is dead but not yet reaped, whose pid still exists.
  ASSERT_TRUE(wait_until([&] { return zombie(first); }));
  EXPECT_EQ(test_latency({"n1"}), one_result("n1", 33));
  EXPECT_NE(recorded_pid(), first);
  EXPECT_EQ(started_pids().size(), 2u);
  // Gone, not just dead: the replacement has also reaped the first child.
  EXPECT_TRUE(gone(first));
}

TEST_F(LatencyProbe, NoSelectedProductUsesTheFirstPackageWithNodesUnderNoKey) {
  // Replaces the login from SetUp. Package 3 comes first but has no nodes, so the fallback has to
  // pass over it and take package 7.
  save_login(json::array({package(3, {}), package(7, {"n1"})}));
  select_product(std::nullopt);
  EXPECT_EQ(test_latency({"n1"}), one_result("n1", 33));
  const pid_t first = recorded_pid();
  ASSERT_GT(first, 0);
  EXPECT_EQ(recorded_key(), std::nullopt);
  // The same package, selected now: another key, so another probe.
  select_product(7);
  EXPECT_EQ(test_latency({"n1"}), one_result("n1", 33));
  EXPECT_NE(recorded_pid(), first);
  EXPECT_EQ(recorded_key(), 7);
  EXPECT_TRUE(gone(first));
}

// The force stop ends the process but leaves its idle stop waiting on the clock. That leftover has
// to do nothing when it wakes, even though another probe for the same product is running by then.
TEST_F(LatencyProbe, AForceStopEndsTheProbeAndVoidsItsPendingIdleStop) {
  use_virtual_clock();
  select_product(7);
  EXPECT_EQ(pumped([&] { return test_latency({"n1"}); }), one_result("n1", 33));
  const pid_t first = recorded_pid();
  ASSERT_TRUE(virtual_clock->wait_for_waiters(1));

  pumped([&] { force_stop_latency_probe(*state); }, 1);
  EXPECT_EQ(recorded_pid(), -1);
  EXPECT_TRUE(gone(first));
  ASSERT_EQ(stops_of(first).size(), 1u);

  // A probe started after the stop outlives the old idle stop's time.
  EXPECT_EQ(pumped([&] { return test_latency({"n2"}); }, 1), one_result("n2", 44));
  const pid_t second = recorded_pid();
  // Two waiters are the voided idle stop of the first probe and the live one of the second.
  ASSERT_TRUE(virtual_clock->wait_for_waiters(2));
  // Past the old idle stop's time (the new start took at least its settle time), short of the new one's.
  virtual_clock->advance(3999);
  // The old idle stop has now run to its end, so the checks below show that it spared the second
  // probe.
  ASSERT_TRUE(wait_for_waiters_exactly(1));
  EXPECT_EQ(recorded_pid(), second);
  EXPECT_TRUE(stops_of(second).empty());
}

TEST_F(LatencyProbe, TheOrderlyExitLeavesNoProbe) {
  select_product(7);
  EXPECT_EQ(test_latency({"n1"}), one_result("n1", 33));
  const pid_t pid = recorded_pid();
  // Nothing is awaited after this call: it must have stopped and reaped the probe by the time it
  // returns.
  app::stop_runtime_before_exit(app());
  EXPECT_EQ(recorded_pid(), -1);
  EXPECT_TRUE(gone(pid));
}

TEST_F(LatencyProbe, OverlappingTestsLeaveOneProbeAndBothAnswer) {
  select_product(7);
  json first, second;
  // Each thread writes its own result, and both are read only after the joins, so no lock is
  // needed. Either thread may be the one that starts the probe.
  std::thread a([&] { first = test_latency({"n1"}); });
  std::thread b([&] { second = test_latency({"n2"}); });
  a.join();
  b.join();
  EXPECT_EQ(first, one_result("n1", 33));
  EXPECT_EQ(second, one_result("n2", 44));
  ASSERT_EQ(started_pids().size(), 1u);
  EXPECT_EQ(recorded_pid(), started_pids()[0]);
}

TEST_F(LatencyProbe, AProbeThatExitsAtOnceFailsTheTestWithItsStatusAndLeavesNothing) {
  // The probe ends with status 3, the same number expected in the error details below.
  set_knobs({{"exit_at_once", 3}});
  select_product(7);
  const json reply = test_latency({"n1"});
  ASSERT_EQ(reply["ok"], false) << reply.dump();
  EXPECT_EQ(reply["error"]["code"], "VPN_START_FAILED");
  EXPECT_EQ(reply["error"]["message"], "sing-box latency probe exited immediately after start");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(reply["error"]["details"], (json{{"status", 3}}));
  EXPECT_EQ(recorded_pid(), -1);
  ASSERT_EQ(started_pids().size(), 1u);
  EXPECT_TRUE(gone(started_pids()[0]));
}

TEST_F(LatencyProbe, AProbeThatNeverListensIsKilledAndReaped) {
  // The start makes 60 attempts before it gives up; on the virtual clock the pauses between them
  // cost no real time.
  use_virtual_clock();
  set_knobs({{"no_control_api", true}});
  select_product(7);
  const json reply = pumped([&] { return test_latency({"n1"}); });
  ASSERT_EQ(reply["ok"], false) << reply.dump();
  EXPECT_EQ(reply["error"]["code"], "SINGBOX_CONTROL_UNREACHABLE");
  EXPECT_EQ(reply["error"]["message"], "Cannot reach latency probe control API after process start");
  EXPECT_EQ(reply["error"]["details"], (json{{"attempts", 60}}));
  EXPECT_EQ(recorded_pid(), -1);
  ASSERT_EQ(started_pids().size(), 1u);
  EXPECT_TRUE(gone(started_pids()[0]));
  // No idle stop was scheduled for a probe that never came up.
  EXPECT_EQ(virtual_clock->waiters(), 0u);
}

TEST_F(LatencyProbe, AProbeThatIgnoresSigtermIsKilled) {
  set_knobs({{"delay", {{"n1", 33}}}, {"ignore_sigterm", true}});
  select_product(7);
  EXPECT_EQ(test_latency({"n1"}), one_result("n1", 33));
  const pid_t pid = recorded_pid();
  // Opened just before the stop, so that the warning about the forced kill is captured.
  log::CaptureSink logs;
  force_stop_latency_probe(*state);
  EXPECT_TRUE(gone(pid));
  // SIGKILL cannot be handled, so the process gets no chance to log a stop. The empty list tells
  // the forced end from an orderly one.
  EXPECT_TRUE(stops_of(pid).empty());
  EXPECT_TRUE(logs.any_text_contains(fmt::format("[vpn] sing-box did not stop gracefully within 1000ms pid={} "
                                                 "trigger=latency-probe-force-stop; force killing",
                                                 pid)));
}

TEST_F(LatencyProbe, WithoutARemoteConfigurationTheTestFailsAndTheProbeIsStillStoppedWhenIdle) {
  use_virtual_clock();
  // Drops the configuration that SetUp installed. The probe itself still starts, as the recorded
  // pid below shows; it is the test after the start that fails.
  state->runtimeAppConfig.write().guard->reset();
  select_product(7);
  const json reply = pumped([&] { return test_latency({"n1"}); });
  EXPECT_EQ(reply["error"]["code"], "RUNTIME_CONFIG_NOT_READY") << reply.dump();
  const pid_t pid = recorded_pid();
  ASSERT_GT(pid, 0);
  // The idle stop has to be scheduled on the failing path too, or the started probe would keep
  // running. It is due at the same 4000 ms: still there after 3999, stopped by one more.
  ASSERT_TRUE(virtual_clock->wait_for_waiters(1));
  virtual_clock->advance(3999);
  EXPECT_EQ(recorded_pid(), pid);
  virtual_clock->advance(1);
  EXPECT_TRUE(pump_until([&] { return recorded_pid() == -1 && gone(pid); }));
}

TEST_F(LatencyProbe, NoPackageForTheKeyStartsNothing) {
  // No package has the key 99, and the one package there is has no nodes. The empty event log
  // shows that the error comes before any process is started.
  save_login(json::array({package(3, {})}));
  select_product(99);
  const json reply = test_latency({"n1"});
  EXPECT_EQ(reply["error"]["code"], "SINGBOX_CONFIG_NOT_FOUND");
  EXPECT_EQ(reply["error"]["message"], "No package found for the selected product");
  EXPECT_TRUE(log_events().empty());
}

// The one test on the probe's real port (the CTest resource lock keeps the others off it).
class LatencyProbeOnTheDefaultController : public LatencyProbe {
 protected:
  // Set in the constructor because GoogleTest runs it before SetUp.
  LatencyProbeOnTheDefaultController() { on_default_controller = true; }
};

TEST_F(LatencyProbeOnTheDefaultController, TheProbeAnswersWhereItsConfigurationSays) {
  EXPECT_EQ(latency_probe_base_url(*state), "http://127.0.0.1:16757");
  select_product(7);
  EXPECT_EQ(test_latency({"n1"}), one_result("n1", 33));
  EXPECT_GT(recorded_pid(), 0);
}

}  // namespace
}  // namespace taloma::latency_probe
