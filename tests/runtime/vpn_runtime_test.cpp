#include <signal.h>
#include <sys/wait.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/run_events.hpp"
#include "crypto/app_data.hpp"
#include "app/tun_guard_cleanup.hpp"
#include "app/vpn_wiring.hpp"
#include "app/app_links.hpp"
#include "core/encoding.hpp"
#include "platform/admin_shell.hpp"
#include "platform/privileged_helper.hpp"
#include "platform/system_proxy_gnome.hpp"
#include "runtime_config/runtime_config.hpp"
#include "support/fake_admin_shell.hpp"
#include "support/fake_programs.hpp"
#include "support/gnome_keyfile.hpp"
#include "tray/tray_events.hpp"
#include "core/log.hpp"
#include "latency_probe/connect_report.hpp"
#include "rt/clock.hpp"
#include "runtime/vpn_operations.hpp"
#include "runtime/vpn_start.hpp"
#include "runtime/vpn_stop.hpp"
#include "vpn_process/active_runtime.hpp"
#include "vpn_runtime_fixture.hpp"

namespace taloma::test {
namespace {

namespace fs = std::filesystem;
using Trace = std::vector<std::string>;

// Signal 0 delivers nothing and merely asks whether the pid exists. A killed child that nobody has
// waited for still counts as alive, so a false answer for an engine shows that it was reaped too.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// The reply's error code, or "" for a success.
std::string error_code(const json& reply) {
  // A reply without "ok" counts as a failure, and a failure without a code gives "?", so neither
  // can pass for a success.
  return reply.value("ok", false) ? "" : reply["error"].value("code", "?");
}

// Adds nothing to the fixture; it gives these tests the suite name that the parameterised suites
// below use as their prefix.
class VpnRuntime : public VpnRuntimeTest {};

// The reference run for system-proxy mode: what a start creates is checked first, then that the
// stop takes the same things away again.
TEST_F(VpnRuntime, SystemProxyStartAndStopThroughTheChannels) {
  prepare();
  start_app();
  const json started = call("vpn:start", json::object());
  ASSERT_EQ(error_code(started), "") << started.dump();
  EXPECT_EQ(started["data"]["state"], "connected");
  EXPECT_EQ(status_trace(), (Trace{"connecting", "connected"}));
  const auto pid = tracked_pid();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(process_alive(*pid));
  ASSERT_TRUE(vpn_process::active_runtime_snapshot(*state));
  EXPECT_EQ(vpn_process::active_runtime_snapshot(*state)->profile_id, "hk1");
  EXPECT_TRUE(fs::exists(guard_path(vpn_process::kSystemProxyGuardFile)));
  EXPECT_TRUE(state->runtimeActive.load());

  // The stop takes no notice of its payload; a bare string must not make it fail.
  const json stopped = call("vpn:stop", "ignored");
  ASSERT_EQ(error_code(stopped), "") << stopped.dump();
  EXPECT_EQ(stopped["data"]["state"], "disconnected");
  // A stop announces itself as "connected" with the detail "Disconnecting"; the state changes once
  // the engine's end is confirmed.
  EXPECT_EQ(status_trace(), (Trace{"connecting", "connected", "connected:Disconnecting", "disconnected"}));
  // The stop ended and reaped the engine, and tracks it no more.
  EXPECT_FALSE(process_alive(*pid));
  EXPECT_FALSE(tracked_pid());
  EXPECT_FALSE(vpn_process::active_runtime_snapshot(*state));
  EXPECT_FALSE(fs::exists(guard_path(vpn_process::kSystemProxyGuardFile)));
  EXPECT_FALSE(state->runtimeActive.load());
  EXPECT_EQ(privileged_stops.load(), 0);
  EXPECT_EQ(system_proxy->disables(), 0) << "an engine that ended on SIGTERM restored the proxy itself";
  // The password is remembered: the session configuration stays.
  EXPECT_TRUE(fs::exists(engine_dir() / "config.json"));
  EXPECT_TRUE(fs::exists(engine_dir() / "cache"));
}

// The exit watcher owns a reference to the state, so the state must live as long as the engine it
// watches, even when the application and the fixture have let go.
TEST_F(VpnRuntime, AnExitWatcherOutlivingTheApplicationHoldsItsState) {
  prepare();
  start_app();
  ASSERT_EQ(error_code(call("vpn:start", json::object())), "");
  const auto pid = tracked_pid();
  ASSERT_TRUE(pid);
  // A weak pointer observes the state's lifetime without adding an owner that would spoil the
  // check.
  const std::weak_ptr<state::BridgeState> weak = state;
  stop_app();
  // The selector synchronisation and the connect report hold the state too: they end here.
  for (const auto& task : selector_syncs()) {
    task.abort();
    task.wait();
  }
  // Has to come before the fixture's own reference is dropped, as the cancellation still needs the
  // state.
  latency_probe::cancel_connect_latency_report(*state);
  // From here the watcher is the remaining owner. TearDown accepts an empty `state` and skips its
  // own killing of the engine.
  state.reset();
  EXPECT_FALSE(weak.expired()) << "the watcher of the running engine holds the state";
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  // It reaps the engine and lets go.
  EXPECT_TRUE(wait_until([&] { return weak.expired(); }));
  EXPECT_FALSE(process_alive(*pid));
}

// The counterpart of the first test's last checks: there the password is remembered and
// config.json and the cache folder stay, here it is forgotten before the stop and both go.
TEST_F(VpnRuntime, WithoutARememberedPasswordTheStopRemovesTheSessionConfiguration) {
  prepare();
  start_app();
  ASSERT_EQ(error_code(call("vpn:start", json::object())), "");
  ASSERT_TRUE(fs::exists(engine_dir() / "config.json"));
  ASSERT_TRUE(store::forget_saved_password_task(selection::store_cache_handle(state)));
  ASSERT_EQ(error_code(call("vpn:stop", nullptr)), "");
  EXPECT_FALSE(fs::exists(engine_dir() / "config.json"));
  EXPECT_FALSE(fs::exists(engine_dir() / "cache"));
}

// A start over a running engine replaces it under a new pid.
TEST_F(VpnRuntime, ASecondStartStopsTheFirstEngineAndReportsConnectingOnce) {
  prepare();
  start_app();
  ASSERT_EQ(error_code(call("vpn:start", json::object())), "");
  const auto first = tracked_pid();
  ASSERT_TRUE(first);
  ASSERT_EQ(error_code(call("vpn:start", {{"automatic", false}})), "");
  // The inner stop is silent: neither "connected:Disconnecting" nor "disconnected" appears between
  // the two starts.
  EXPECT_EQ(status_trace(), (Trace{"connecting", "connected", "connecting", "connected"}));
  const auto second = tracked_pid();
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_FALSE(process_alive(*first));
}

// When the old engine's end cannot be confirmed, the start must give up without touching the
// process slot, the record or the guard, since these are what a later clean-up has to go by.
TEST_F(VpnRuntime, ALeftoverThatWillNotDieFailsTheStartAndStaysTracked) {
  prepare();
  start_app();
  ASSERT_EQ(error_code(call("vpn:start", json::object())), "");
  const auto first = tracked_pid();
  // These three make the engine look immortal: it never reports an exit, the stop request claims
  // success with 0, and the kill does nothing. The real process runs on until TearDown kills it by
  // its pid.
  services.process.has_exited = [](state::ChildProcess&) { return false; };
  services.process.request_stop = [](pid_t) { return 0; };
  services.process.force_kill = [](state::ChildProcess&) {};
  // The application already holds the state, so this swaps the process control in place and the
  // tracked engine is kept.
  install_services();
  const json reply = call("vpn:start", json::object());
  EXPECT_EQ(error_code(reply), "VPN_STOP_UNCONFIRMED");
  EXPECT_EQ(reply["error"]["message"], "Could not confirm the previous VPN process stopped before starting a new one");
  EXPECT_EQ(status_trace(), (Trace{"connecting", "connected", "connecting", "error:VPN_STOP_UNCONFIRMED"}));
  EXPECT_EQ(tracked_pid(), first);
  EXPECT_TRUE(vpn_process::active_runtime_snapshot(*state)) << "records stay for a later clean-up";
  EXPECT_TRUE(fs::exists(guard_path(vpn_process::kSystemProxyGuardFile)));
}

struct StartFailure {
  const char* name;
  json knobs;
  bool tun_inbound;
  std::string code;
  json details;  // null: not looked at
};

class StartFailures : public VpnRuntimeTest, public ::testing::WithParamInterface<StartFailure> {};

// Whatever stage a start fails at, it must undo what it had set up: the process slot, the record,
// the guard file and the active flag.
TEST_P(StartFailures, EndInErrorWithTheCodeAndNothingRunning) {
  const auto& c = GetParam();
  prepare(c.knobs, c.tun_inbound);
  start_app();
  const json reply = call("vpn:start", json::object());
  ASSERT_EQ(error_code(reply), c.code) << reply.dump();
  if (!c.details.is_null()) {
    EXPECT_EQ(reply["error"]["details"], c.details);
  }
  EXPECT_EQ(status_trace(), (Trace{"connecting", "error:" + c.code}));
  EXPECT_FALSE(tracked_pid());
  EXPECT_FALSE(vpn_process::active_runtime_snapshot(*state));
  EXPECT_FALSE(fs::exists(guard_path(vpn_process::kSystemProxyGuardFile)));
  EXPECT_FALSE(state->runtimeActive.load());
  // No stand-in is left listening on the mixed port.
  if (c.knobs.contains("no_control_api")) {
    const json s = engine_state("engine");
    if (s.is_object() && s["pid"].is_number()) {
      EXPECT_FALSE(process_alive(s["pid"].get<pid_t>()));
    }
  }
}

// The first case ends with exit status 3, which must turn up in the details as {"status": 3}. The
// second runs into the fixture's shortened wait of 8 attempts with 50 ms pauses, so the pauses
// cost 400 ms at most.
INSTANTIATE_TEST_SUITE_P(
    VpnRuntime, StartFailures,
    ::testing::Values(
        StartFailure{"ExitsAtOnce", {{"exit_at_once", 3}}, false, "VPN_START_FAILED", {{"status", 3}}},
        StartFailure{"ControlInterfaceNeverOpens", {{"no_control_api", true}}, false, "SINGBOX_CONTROL_UNREACHABLE",
                     nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Calls the inbound checks directly, with no engine or application. System-proxy mode needs a
// mixed inbound and refuses a TUN one; TUN mode asks for a TUN inbound.
TEST(VpnStartChecks, InboundsOfEachRuntimeKind) {
  const fs::path config = "/data/config.json";
  const json details = {{"configPath", "/data/config.json"}};
  struct Case {
    bool has_tun, has_mixed;
    const char* message;  // null: accepted
  };
  // With both inbounds present the TUN one decides: {true, true} is refused although the mixed
  // inbound it needs is there.
  for (const auto& c : {Case{false, true, nullptr}, Case{true, true, "System proxy runtime config must not contain a TUN inbound."},
                        Case{false, false, "System proxy runtime config requires a mixed inbound."}}) {
    auto checked = runtime::check_system_proxy_inbounds(config, c.has_tun, c.has_mixed);
    ASSERT_EQ(checked.has_value(), c.message == nullptr);
    if (!checked) {
      // Compares the whole error, so the configPath in the details is checked along with code and
      // message.
      EXPECT_EQ(checked.error(), core::make_app_error("SYSTEM_PROXY_CONFIG_INVALID", c.message, details));
    }
  }
  EXPECT_TRUE(runtime::check_tun_inbound(config, true));
  EXPECT_EQ(runtime::check_tun_inbound(config, false).error(),
            core::make_app_error("TUN_CONFIG_REQUIRED", "Privileged TUN runtime requires a TUN inbound.", details));
}

// The login is looked up before "connecting" is announced, so a start without one leaves the
// page's status untouched.
TEST_F(VpnRuntime, WithoutALoginCacheTheStartEmitsNothing) {
  start_app();
  log::CaptureSink logs;
  const json reply = call("vpn:start", json::object());
  EXPECT_EQ(error_code(reply), "AUTH_REAUTH_REQUIRED");
  EXPECT_EQ(reply["error"]["message"], "Please login again to continue");
  EXPECT_TRUE(status_trace().empty());
  // The failed connect says why in the log, once.
  EXPECT_EQ(logs.count_containing("[vpn] operation=start failed: AppError { code: \"AUTH_REAUTH_REQUIRED\""), 1u);
  // The broader search also finds one line, so the code is not logged a second time in some other
  // wording.
  EXPECT_EQ(logs.count_containing("AUTH_REAUTH_REQUIRED"), 1u);
}

// A crash while the engine comes up must leave the start-up recovery a guard naming it: the
// engine may already have pointed the desktop's proxy at itself.
TEST_F(VpnRuntime, TheSystemProxyGuardNamesTheEngineBeforeItsControlInterfaceAnswers) {
  // 40 attempts with 50 ms pauses allow about 2000 ms, enough for the 1000 ms before the control
  // interface opens. The fixture's 8 attempts pause for 400 ms at most and would give up first.
  services.ready_wait = {.attempts = 40, .pause_ms = 50, .request_timeout_ms = 500};
  install_services();
  prepare({{"control_api_after_ms", 1000}});
  start_app();
  // The call returns only when the start is over, so it runs on another thread while this one
  // looks at the guard in between.
  auto started = std::async(std::launch::async, [&] { return call("vpn:start", json::object()); });
  const fs::path guard = guard_path(vpn_process::kSystemProxyGuardFile);
  ASSERT_TRUE(wait_until([&] { return fs::exists(guard); }));
  // Proves that the guard was seen during the start and not after it: the state has not reached
  // "connected" yet.
  EXPECT_EQ(state::read_runtime_status(*state).state, state::VpnState::Connecting);
  const auto pid = tracked_pid();
  ASSERT_TRUE(pid);
  std::ifstream in(guard);
  const json written = json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
  EXPECT_EQ(written.value("pid", -1), *pid);
  EXPECT_EQ(written.value("runtimeKind", ""), "local-system-proxy");
  // Waits for the start to finish; the guard written early must still be there afterwards and go
  // with the stop.
  EXPECT_EQ(error_code(started.get()), "");
  EXPECT_TRUE(fs::exists(guard));
  ASSERT_EQ(error_code(call("vpn:stop", nullptr)), "");
  EXPECT_FALSE(fs::exists(guard));
}

// The recovery runs before the page is there: its detail outlives the page's reads (one while
// hidden, one when shown) until a start replaces it.
TEST_F(VpnRuntime, TheRecoveryDetailOutlivesStatusReadsUntilAStart) {
  prepare();
  start_app();
  // Emits the recovery's status directly in place of running a recovery; what is tested is how
  // long the detail lasts.
  vpn_status::emit_vpn_status(*state, state::VpnState::Disconnected, "RECOVERED_FROM_UNCLEAN_SHUTDOWN");
  for (int read = 0; read < 2; ++read) {
    const json status = call("vpn:getStatus", nullptr);
    EXPECT_EQ(status["data"]["state"], "disconnected");
    EXPECT_EQ(status["data"]["detail"], "RECOVERED_FROM_UNCLEAN_SHUTDOWN") << "read " << read;
  }
  // A complete start and stop returns to the same "disconnected" state, this time with no detail,
  // so the old one was dropped and not merely hidden.
  ASSERT_EQ(error_code(call("vpn:start", json::object())), "");
  ASSERT_EQ(error_code(call("vpn:stop", nullptr)), "");
  const json status = call("vpn:getStatus", nullptr);
  EXPECT_EQ(status["data"]["state"], "disconnected");
  EXPECT_TRUE(status["data"]["detail"].is_null());
}

TEST_F(VpnRuntime, ABusyOperationRefusesTheNextAndTheStatusQueryAnswersWithoutAProbe) {
  start_app();
  // The test holds the operation lock itself, which looks to the channels like an operation that
  // never ends.
  auto permit = state->vpnOperationLock.try_lock();
  ASSERT_TRUE(permit);
  vpn_status::emit_vpn_status(*state, state::VpnState::Connecting, std::nullopt);
  for (const char* channel : {"vpn:toggle", "vpn:stop"}) {
    const json reply = call(channel, nullptr);
    EXPECT_EQ(error_code(reply), "VPN_OPERATION_IN_PROGRESS") << channel;
    EXPECT_EQ(reply["error"]["message"], "A VPN runtime operation is already in progress");
  }
  // No engine is tracked, so a probe would have to correct the state to "disconnected". That
  // "connecting" comes back and the trace stays at one entry shows that none was made.
  const json status = call("vpn:getStatus", nullptr);
  EXPECT_EQ(status["data"]["state"], "connecting");
  EXPECT_EQ(status_trace(), (Trace{"connecting"}));
}

// The status query does not just repeat the last state: it finds the dead engine and clears the
// record, the guard and the active flag as a stop would.
TEST_F(VpnRuntime, TheStatusQueryNoticesAnEngineKilledBehindTheAppsBack) {
  prepare();
  start_app();
  ASSERT_EQ(error_code(call("vpn:start", json::object())), "");
  const auto pid = tracked_pid();
  ASSERT_TRUE(pid);
  // The exit watcher looks only every 500 ms: the query comes first.
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  // Long enough for the signal to take effect and well short of the watcher's interval, so the
  // clean-up seen below is normally the query's work.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const json status = call("vpn:getStatus", nullptr);
  EXPECT_EQ(status["data"]["state"], "disconnected");
  EXPECT_EQ(status_trace().back(), "disconnected");
  EXPECT_FALSE(vpn_process::active_runtime_snapshot(*state));
  EXPECT_FALSE(fs::exists(guard_path(vpn_process::kSystemProxyGuardFile)));
  EXPECT_FALSE(state->runtimeActive.load());
}

TEST_F(VpnRuntime, StoppingWithNothingRunningNeverAsksTheHelper) {
  // Set before prepare, which writes the language into the saved settings the stop reads its text
  // from.
  language = "ru-RU";
  prepare();
  start_app();
  const json reply = call("vpn:stop", nullptr);
  ASSERT_EQ(error_code(reply), "");
  const Trace trace = status_trace();
  ASSERT_EQ(trace.size(), 2u);
  // rfind with position 0 is a starts-with test: the state must be "connected" with some detail,
  // whatever the translated text is.
  EXPECT_EQ(trace[0].rfind("connected:", 0), 0u);
  EXPECT_NE(trace[0], "connected:Disconnecting") << "the Russian tray text";
  EXPECT_EQ(trace[1], "disconnected");
  EXPECT_EQ(privileged_stops.load(), 0);
}

TEST_F(VpnRuntime, SettingsThatCannotBeLoadedGiveTheEnglishText) {
  start_app();
  // An unreadable store: its file is a folder. The password lookup after the stop fails too.
  fs::create_directories(data_dir() / store::SECURE_STORE.file_name);
  (void)call("vpn:stop", nullptr);
  // Looks at the first event alone, since the stop's ending depends on the store that was just
  // made unreadable.
  EXPECT_EQ(status_trace().front(), "connected:Disconnecting");
}

// A guard file with no runtime recorded in this process is a leftover of an earlier run. The
// recovery takes it away and reports it before the requested stop begins.
TEST_F(VpnRuntime, AStaleTunGuardIsRecoveredBeforeTheStop) {
  start_app();
  // The paths are mere placeholders: the helper's stop is a counter here and nothing is run from
  // them.
  vpn_process::ActiveRuntime leftover{.profile_id = "default", .binary_path = "/x", .config_path = "/y"};
  leftover.kind = vpn_process::RuntimeKind::PrivilegedTun;
  ASSERT_TRUE(vpn_process::write_tun_runtime_guard(leftover));
  ASSERT_EQ(error_code(call("vpn:stop", nullptr)), "");
  EXPECT_EQ(status_trace(), (Trace{"disconnected:RECOVERED_FROM_UNCLEAN_SHUTDOWN", "connected:Disconnecting",
                                   "disconnected"}));
  // One helper stop serves both: after the recovery nothing is recorded, so the stop that follows
  // does not ask again.
  EXPECT_EQ(privileged_stops.load(), 1);
  EXPECT_FALSE(fs::exists(guard_path(vpn_process::kTunRuntimeGuardFile)));
}

// Without the helper nothing of ours can run as root: a guard left behind goes without the
// helper's stop, whose bootstrap would ask for the administrator password.
TEST_F(VpnRuntime, AStaleTunGuardWithoutAnInstalledHelperGoesWithoutItsStop) {
  // The services read this flag when they are called, so it works without install_services.
  helper_installed = false;
  start_app();
  vpn_process::ActiveRuntime leftover{.profile_id = "default", .binary_path = "/x", .config_path = "/y"};
  leftover.kind = vpn_process::RuntimeKind::PrivilegedTun;
  ASSERT_TRUE(vpn_process::write_tun_runtime_guard(leftover));
  ASSERT_EQ(error_code(call("vpn:stop", nullptr)), "");
  EXPECT_EQ(status_trace(), (Trace{"disconnected:RECOVERED_FROM_UNCLEAN_SHUTDOWN", "connected:Disconnecting",
                                   "disconnected"}));
  EXPECT_EQ(privileged_stops.load(), 0);
  EXPECT_FALSE(fs::exists(guard_path(vpn_process::kTunRuntimeGuardFile)));
  // A recorded runtime of that kind stops the same way.
  vpn_process::record_active_runtime(*state, vpn_process::RuntimeKind::PrivilegedTun, "default", "/x", "/y");
  ASSERT_EQ(error_code(call("vpn:stop", nullptr)), "");
  EXPECT_EQ(privileged_stops.load(), 0);
  EXPECT_FALSE(vpn_process::active_runtime_snapshot(*state));
}

// Stops a TUN runtime with three answers from the helper. An error keeps the record and the guard,
// so that a later stop can try again; success removes both.
TEST_F(VpnRuntime, PrivilegedStops) {
  struct Case {
    const char* name;
    core::Status result;
    Trace trace;
    std::string code;
  };
  const Case cases[] = {
      {"confirmed", {}, {"connected:Disconnecting", "disconnected"}, ""},
      {"unconfirmed",
       core::app_error("MAC_RUNTIME_STOP_FAILED", "Unable to confirm runtime stopped", nullptr),
       {"connected:Disconnecting", "error:MAC_RUNTIME_STOP_FAILED"},
       "MAC_RUNTIME_STOP_FAILED"},
      {"failed bootstrap",
       core::app_error("MAC_ADMIN_PROMPT_CANCELLED", "cancelled", nullptr),
       {"connected:Disconnecting", "error:MAC_ADMIN_PROMPT_CANCELLED"},
       "MAC_ADMIN_PROMPT_CANCELLED"},
  };
  start_app();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The trace grows over the whole test, so the events of earlier cases are counted here and cut
    // off below before comparing.
    const auto before = status_events().size();
    privileged_stop_result = c.result;
    // Recorded by hand, with no engine behind it. As the record goes with the guard, the guard
    // does not count as stale, and no recovery event appears in the expected traces.
    vpn_process::record_active_runtime(*state, vpn_process::RuntimeKind::PrivilegedTun, "default", "/x", "/y");
    ASSERT_TRUE(vpn_process::write_tun_runtime_guard(*vpn_process::active_runtime_snapshot(*state)));
    const json reply = call("vpn:stop", nullptr);
    EXPECT_EQ(error_code(reply), c.code);
    Trace trace = status_trace();
    trace.erase(trace.begin(), trace.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(trace, c.trace);
    // Records go only with a confirmed stop.
    EXPECT_EQ(vpn_process::active_runtime_snapshot(*state).has_value(), !c.code.empty());
    EXPECT_EQ(fs::exists(guard_path(vpn_process::kTunRuntimeGuardFile)), !c.code.empty());
    // The failing cases leave the record and the guard behind on purpose; both are removed so that
    // the next case starts from nothing.
    vpn_process::clear_active_runtime(*state);
    (void)vpn_process::clear_tun_runtime_guard();
  }
}

// A toggle must not start a second engine while the helper reports one, even though this process
// has neither a record nor a guard for it.
TEST_F(VpnRuntime, AToggleResolvesToStopWhenOnlyTheHelperReportsRunning) {
  // The stale-guard recovery asks only an installed helper; this one answers only the status job.
  helper_running = true;
  helper_installed = false;
  start_app();
  const json reply = call("vpn:toggle", "anything");
  ASSERT_EQ(error_code(reply), "");
  EXPECT_EQ(privileged_stops.load(), 1);
  EXPECT_EQ(status_trace(), (Trace{"connected:Disconnecting", "disconnected"}));
  // The request flag is set after a toggle that turned out to be a stop, so it does not tell which
  // way the toggle went.
  EXPECT_TRUE(state->publicIp.lock().guard->vpnStartRequested);
}

TEST_F(VpnRuntime, AnAutomaticStartWaitsForTheCaptureAndGivesWayToAToggle) {
  start_app();
  auto automatic = std::async(std::launch::async, [&] { return call("vpn:start", {{"automatic", true}}); });
  // The toggle arrives during the wait and runs (nothing runs, no login: its start fails).
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(error_code(call("vpn:toggle", nullptr)), "AUTH_REAUTH_REQUIRED");
  // Giving way is not an error: the automatic start answers with success and the current state,
  // which is "disconnected" as the toggle's start failed.
  const json skipped = automatic.get();
  EXPECT_EQ(error_code(skipped), "");
  EXPECT_EQ(skipped["data"]["state"], "disconnected");
  EXPECT_EQ(pause_cancels.load(), 1) << "only the toggle touched the pause";
}

TEST_F(VpnRuntime, AnAutomaticStartGoesOnWhenTheCaptureNeverSettles) {
  // The default wait, in virtual time.
  auto clock = std::make_shared<rt::VirtualClock>();
  // Installed before the application starts, so that the start's wait is counted on the virtual
  // clock.
  rt::ScopedClock scoped_clock(clock);
  start_app();
  auto automatic = std::async(std::launch::async, [&] { return call("vpn:start", {{"automatic", true}}); });
  // Time may move only once the start is asleep on the clock; advancing earlier would not count
  // towards its wait.
  ASSERT_TRUE(clock->wait_for_waiters(1));
  // The wait is 4000 ms: after 3999 the start must still be pending, and the one millisecond below
  // releases it.
  clock->advance(3999);
  EXPECT_EQ(automatic.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  clock->advance(1);
  // The login error is the proof that the start went on past the wait, as a skipped start would
  // have answered with success.
  EXPECT_EQ(error_code(automatic.get()), "AUTH_REAUTH_REQUIRED");
}

TEST_F(VpnRuntime, PauseAndQuittingRules) {
  start_app();
  // The pause is put straight into the state. Each access takes the lock for one statement, so the
  // channel calls below find it free.
  state->pauseState.lock().guard->pauseStartedAtMs = 1;
  state->pauseState.lock().guard->pauseUntilMs = 2;
  runtime::mark_vpn_start_requested(*state);
  // An automatic start keeps the pause and does nothing.
  EXPECT_EQ(error_code(call("vpn:start", {{"automatic", true}})), "");
  EXPECT_EQ(pause_cancels.load(), 0);
  // A manual one ends it (and then fails for want of a login).
  EXPECT_EQ(error_code(call("vpn:start", json::object())), "AUTH_REAUTH_REQUIRED");
  EXPECT_EQ(pause_cancels.load(), 1);

  state->quitting.store(true);
  for (const char* channel : {"vpn:start", "vpn:toggle"}) {
    // Success without a login means that no start was tried; a real attempt would have ended in
    // AUTH_REAUTH_REQUIRED as above.
    EXPECT_EQ(error_code(call(channel, json::object())), "") << channel;
  }
  EXPECT_EQ(pause_cancels.load(), 1) << "nothing but a stop runs while quitting";
  // A stop is still carried out while quitting, and like the manual start it ends the pause, hence
  // the second cancellation.
  EXPECT_EQ(error_code(call("vpn:stop", nullptr)), "");
  EXPECT_EQ(pause_cancels.load(), 2);
}

// Follows the stop through its second stage: the stop request is ignored, the grace time runs out,
// and the kill still ends in an ordinary "disconnected".
TEST_F(VpnRuntime, AnEngineIgnoringSigtermIsKilledAfterTheGraceTime) {
  log::CaptureSink logs;
  prepare({{"ignore_sigterm", true}});
  start_app();
  ASSERT_EQ(error_code(call("vpn:start", json::object())), "");
  const auto pid = tracked_pid();
  ASSERT_TRUE(pid);
  ASSERT_EQ(error_code(call("vpn:stop", nullptr)), "");
  EXPECT_FALSE(process_alive(*pid));
  EXPECT_EQ(status_trace().back(), "disconnected");
  // The 400 ms come from the fixture's stop.grace_ms, so the text here has to change with that
  // value.
  EXPECT_TRUE(logs.any_text_contains("did not stop gracefully within 400ms"));
  // Killed, it could not point the desktop's proxy back itself.
  EXPECT_EQ(system_proxy->disables(), 1);
}

struct StopOfASystemProxyEngine {
  const char* name;
  json knobs;
  // Says whether the stop has to kill the engine, and with it whether the log line about switching
  // the proxy off must appear.
  bool killed;
};

// GNOME's real settings in a keyfile as the application's system proxy; the engine sets them.
class SystemProxyStops : public VpnRuntimeTest, public ::testing::WithParamInterface<StopOfASystemProxyEngine> {
 protected:
  // The base SetUp comes first because it creates the temporary HOME that work_dir lies in. It has
  // also built a state around the fake proxy already, so the state is built again once `facility`
  // is set.
  void SetUp() override {
    VpnRuntimeTest::SetUp();
    keyfile.emplace(work_dir() / "gnome");
    facility = std::make_shared<platform::GnomeSystemProxy>(kGsettings);
    build_state();
  }
  // The reverse order: the engine and the application still use the desktop settings, so they end
  // before the keyfile goes.
  void TearDown() override {
    VpnRuntimeTest::TearDown();
    keyfile.reset();
  }
  std::optional<GnomeKeyfile> keyfile;
};

// The desktop must be left without a proxy whether the engine tidied up after itself or was killed
// before it could.
TEST_P(SystemProxyStops, LeaveTheDesktopProxyOff) {
  const auto& c = GetParam();
  log::CaptureSink logs;
  prepare(c.knobs);
  start_app();
  ASSERT_EQ(error_code(call("vpn:start", json::object())), "");
  // The engine writes the setting in its own process, so the value may arrive later than the reply
  // of the start.
  ASSERT_TRUE(wait_until([] { return GnomeKeyfile::mode() == "'manual'"; }));
  EXPECT_EQ(GnomeKeyfile::get("org.gnome.system.proxy.http", "port"), std::to_string(mixed_port));

  ASSERT_EQ(error_code(call("vpn:stop", nullptr)), "");
  EXPECT_EQ(GnomeKeyfile::mode(), "'none'");
  // Checked in both directions: the line must also be missing when the engine ended by itself,
  // since the application then has nothing to switch off.
  EXPECT_EQ(logs.any_text_contains("System proxy switched off after sing-box was killed by the stop"), c.killed);
  if (c.killed) {
    EXPECT_EQ(GnomeKeyfile::get("org.gnome.system.proxy.http", "enabled"), "false");
  }
  EXPECT_FALSE(fs::exists(guard_path(vpn_process::kSystemProxyGuardFile)));
}

INSTANTIATE_TEST_SUITE_P(
    VpnRuntime, SystemProxyStops,
    ::testing::Values(StopOfASystemProxyEngine{"EndsOnSigtermAndClearsItItself", json::object(), false},
                      StopOfASystemProxyEngine{"IgnoresSigtermAndIsKilled", {{"ignore_sigterm", true}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Even a failed kill keeps the engine tracked, and the exit watcher goes on, so the records are
// cleared whenever the process does end.
TEST_F(VpnRuntime, AnEngineSurvivingSigkillIsUnconfirmedAndStaysWatched) {
  prepare();
  start_app();
  ASSERT_EQ(error_code(call("vpn:start", json::object())), "");
  const auto pid = tracked_pid();
  ASSERT_TRUE(pid);
  // Atomic because the callbacks need not run on the test's thread.
  std::atomic<int> signals{0};
  services.process.has_exited = [](state::ChildProcess&) { return false; };
  services.process.request_stop = [&](pid_t) { return ++signals, 0; };
  services.process.force_kill = [&](state::ChildProcess&) { ++signals; };
  install_services();
  const json reply = call("vpn:stop", nullptr);
  EXPECT_EQ(error_code(reply), "VPN_STOP_UNCONFIRMED");
  EXPECT_EQ(reply["error"]["message"], "Could not confirm the VPN process stopped; it may still be running");
  EXPECT_EQ(status_trace().back(), "error:VPN_STOP_UNCONFIRMED");
  // One stop request and one kill: the stop goes through both stages once and does not repeat
  // them.
  EXPECT_EQ(signals.load(), 2);
  EXPECT_EQ(tracked_pid(), pid);
  EXPECT_TRUE(fs::exists(engine_dir() / "config.json"));

  // When it does end, the watcher started again notices and clears the records.
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  // The replaced has_exited still answers false, so the watcher has to notice the end of the
  // process without it.
  EXPECT_TRUE(shell::testing::eventually([&] { return !tracked_pid() && !vpn_process::active_runtime_snapshot(*state); }));
}

// A pid may belong to a different process once its child has been reaped, so a recorded exit
// status must end the termination before a signal is sent.
TEST_F(VpnRuntime, AChildThatHasExitedIsNotSignalled) {
  int signals = 0;
  services.process.request_stop = [&](pid_t) { return ++signals, 0; };
  services.process.force_kill = [&](state::ChildProcess&) { ++signals; };
  install_services();
  state::ChildProcess exited{.pid = 1, .exit_status = 0};  // pid 1 would never exit
  const auto installed = runtime::vpn_services(*state);
  // Called without a channel, with the services read back from the state, so the counting
  // callbacks are reached the way a real stop reaches them.
  EXPECT_EQ(vpn_process::terminate_tracked_process(exited, "stop", installed.stop, installed.process),
            vpn_process::Termination::Ended);
  EXPECT_EQ(signals, 0);
}

// A connect report that waits long enough to be seen pending.
class VpnRuntimeSlowReport : public VpnRuntimeTest {
 protected:
  // The base call must stay, as it provides the VPN services. The delay of 600'000 ms is ten
  // minutes, so the report is certain to be pending while the test looks; TearDown cancels what is
  // left.
  void provide_extra(state::Provisions& provisions) override {
    VpnRuntimeTest::provide_extra(provisions);
    provisions.provide(std::make_shared<latency_probe::ConnectReportSettings>(
        latency_probe::ConnectReportSettings{.delay_ms = 600'000, .measure = {}}));
  }
};

TEST_F(VpnRuntimeSlowReport, TheConnectLatencyReportIsLaunchedWhileNoneWasReportedAndANewerOneAbortsTheOlder) {
  // Returns a copy of the task handle and releases the lock with the statement, so waiting on the
  // handle does not block the application.
  auto pending = [&] { return *state::lock_connect_latency_report_task(*state); };
  prepare();
  start_app();
  ASSERT_EQ(error_code(call("vpn:start", json::object())), "");
  const auto first = pending();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->is_finished());
  ASSERT_EQ(error_code(call("vpn:start", json::object())), "");
  const auto second = pending();
  ASSERT_TRUE(second);
  EXPECT_NE(second->id(), first->id());
  // An abort takes effect a little later, so the outcome is read once the task has finished.
  EXPECT_TRUE(first->wait_for_ms(5000));
  EXPECT_EQ(first->outcome(), rt::TaskOutcome::Aborted);

  // A stop launches nothing (and cancels the pending one), nor does a start once a report has
  // uploaded.
  ASSERT_EQ(error_code(call("vpn:stop", nullptr)), "");
  EXPECT_TRUE(second->wait_for_ms(5000));
  state->connectLatencyReported.store(true);
  ASSERT_EQ(error_code(call("vpn:start", json::object())), "");
  const auto after = pending();
  // Accepts an empty slot or the old cancelled task; a new id would mean that another report was
  // launched.
  EXPECT_TRUE(!after || after->id() == second->id());
}

TEST_F(VpnRuntime, TunStartThroughTheHelperAndItsStop) {
  // The helper's start runs the stand-in as root would; its stop ends it.
  std::unique_ptr<ChildProcess> engine;
  std::string engine_err;
  // Stands in for the privileged launch: it runs the binary and configuration the start hands over
  // as an ordinary child, so the control interface really answers.
  services.privileged_start_job = [&](state::BridgeState&, const fs::path& binary, const fs::path& config) -> core::Status {
    ++privileged_starts;
    engine = std::make_unique<ChildProcess>(std::vector<std::string>{binary.string(), "run", "-c", config.string()});
    return {};
  };
  services.privileged_stop_job = [&](state::BridgeState&) -> core::Status {
    ++privileged_stops;
    // Collects the engine's error output before the child is destroyed, to be shown if the start
    // fails.
    if (engine) engine_err = engine->err() + (engine->running() ? " (running)" : " (ended)");
    engine.reset();
    return {};
  };
  install_services();
  // A TUN inbound and no mixed one, which is the shape prepare writes for this mode.
  prepare(json::object(), true, selection::ProxyMode::Tun);
  start_app();
  const json reply = call("vpn:start", json::object());
  ASSERT_EQ(error_code(reply), "") << reply.dump() << engine_err;
  EXPECT_EQ(status_trace(), (Trace{"connecting", "connected"}));
  EXPECT_EQ(privileged_starts.load(), 1);
  ASSERT_TRUE(vpn_process::active_runtime_snapshot(*state));
  EXPECT_EQ(vpn_process::active_runtime_snapshot(*state)->kind, vpn_process::RuntimeKind::PrivilegedTun);
  EXPECT_TRUE(fs::exists(guard_path(vpn_process::kTunRuntimeGuardFile)));

  // With a runtime recorded the toggle resolves to a stop, which ends the engine through the
  // helper job.
  ASSERT_EQ(error_code(call("vpn:toggle", nullptr)), "");
  EXPECT_EQ(status_trace(), (Trace{"connecting", "connected", "connected:Disconnecting", "disconnected"}));
  EXPECT_EQ(privileged_stops.load(), 1);
  EXPECT_FALSE(engine);
  EXPECT_FALSE(vpn_process::active_runtime_snapshot(*state));
  EXPECT_FALSE(fs::exists(guard_path(vpn_process::kTunRuntimeGuardFile)));
}

TEST_F(VpnRuntime, ATunGuardThatCannotBeWrittenFailsBeforeTheHelperStarts) {
  prepare(json::object(), true, selection::ProxyMode::Tun);
  // Occupies the name of the guard's folder with a file, so that the folder cannot be made and
  // writing the guard fails.
  std::ofstream(data_dir() / "runtime") << "a file where the folder belongs";
  start_app();
  // The start itself: through an operation the stale-guard recovery would refuse first.
  auto started = runtime::start_vpn(state, state->shared_client);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, "TUN_RUNTIME_GUARD_WRITE_FAILED");
  EXPECT_EQ(status_trace().back(), "error:TUN_RUNTIME_GUARD_WRITE_FAILED");
  // The guard is written before the helper is asked; the other way round a root engine could run
  // with nothing on disk to recover it by.
  EXPECT_EQ(privileged_starts.load(), 0);
  EXPECT_FALSE(vpn_process::active_runtime_snapshot(*state));
}

TEST_F(VpnRuntime, TheStartUpTaskWaitsForAHeldVpnLockThenRecovers) {
  start_app();
  vpn_process::ActiveRuntime leftover{.profile_id = "default", .binary_path = "/x", .config_path = "/y"};
  leftover.kind = vpn_process::RuntimeKind::PrivilegedTun;
  ASSERT_TRUE(vpn_process::write_tun_runtime_guard(leftover));
  // Held by the test as if a user's operation were running; the recovery must wait for it and not
  // give up as the channels do.
  auto permit = state->vpnOperationLock.try_lock();
  ASSERT_TRUE(permit);
  auto task = rt::spawn([a = app()] { app::cleanup_stale_tun_guard_task(a); });
  // Still waiting after 100 ms, and the count below shows that it has not reached for the helper
  // meanwhile.
  EXPECT_FALSE(task.wait_for_ms(100));
  EXPECT_EQ(privileged_stops.load(), 0);
  permit.reset();
  ASSERT_TRUE(task.wait_for_ms(5000));
  EXPECT_EQ(privileged_stops.load(), 1);
  // The start-up recovery reports the unclean shutdown and nothing else; it is not a stop, so no
  // "Disconnecting" appears.
  EXPECT_EQ(status_trace(), (Trace{"disconnected:RECOVERED_FROM_UNCLEAN_SHUTDOWN"}));
  EXPECT_FALSE(fs::exists(guard_path(vpn_process::kTunRuntimeGuardFile)));
}

// The real helper jobs over fake sudo and pkexec: a stop (also the exit's and an account's)
// with nothing recorded must not reach them, as their bootstrap would ask for a password.
TEST_F(VpnRuntime, AStopWithNothingRunningNeverRunsSudoOrPkexec) {
  FakePrograms fakes;
  auto admin = std::make_shared<FakeAdminShell>();
  services = app::vpn_runtime_services(admin);
  install_services();
  start_app();
  EXPECT_EQ(error_code(call("vpn:stop", nullptr)), "");
  // Hides the fixture's `links` in this test. The state keeps the fixture's; this one is the
  // application's own and is called directly.
  app::ShellAppLinks links;
  links.attach(app());
  EXPECT_TRUE(links.stop_vpn(*state));
  EXPECT_TRUE(app::application_exit_services().stop_vpn(app()));
  // Three pairs, one for each way in: the channel, the application's links and the exit services.
  EXPECT_EQ(status_trace(), (Trace{"connected:Disconnecting", "disconnected", "connected:Disconnecting", "disconnected",
                                   "connected:Disconnecting", "disconnected"}));
  EXPECT_TRUE(fakes.calls_of("sudo").empty());
  EXPECT_TRUE(fakes.calls_of("pkexec").empty());
  EXPECT_TRUE(admin->scripts().empty());
}

// A TUN start that never got the engine running (the prompt dismissed, the helper script
// missing) leaves no guard behind: the button, a switch to System Proxy, the stop, the sign-out
// and the next launch all go on without asking for the administrator password again.
TEST_F(VpnRuntime, ATunStartRefusedBeforeTheEngineLocksNothingOut) {
  struct Case {
    const char* name;
    bool dismiss;
    bool remove_script;
    const char* code;
    // The administrator prompts expected over the whole case. A missing script is noticed before a
    // prompt, so it costs none.
    std::size_t prompts;
  };
  const Case cases[] = {
      {"the prompt dismissed", true, false, "SUDO_PROMPT_BOOTSTRAP_FAILED", 1},
      {"the helper script missing", false, true, "MAC_RUNTIME_SCRIPT_NOT_FOUND", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so the script removed in one is not missing from the next.
    FakePrograms fakes;
    auto admin = std::make_shared<FakeAdminShell>();
    admin->dismiss = c.dismiss;
    if (c.remove_script) fs::remove(fakes.shipped_helper());
    use_app_services(admin);
    // Comes after use_app_services, which replaces the fixture's timings along with everything
    // else.
    services.ready_wait = {.attempts = 20, .pause_ms = 50, .request_timeout_ms = 500};
    if (started()) stop_app();
    install_services();
    prepare(json::object(), true, selection::ProxyMode::Tun);
    ASSERT_TRUE(runtime_config::store_runtime_app_config(*state, config_vouching_for_fake_engine()));
    start_app();
    app::ShellAppLinks shell_links;
    shell_links.attach(app());
    // Lets the sign-out below run the application's real stop. It refers to `shell_links`, so it
    // is taken away again before that object ends.
    links->on_stop_vpn = [&](state::BridgeState& s) { return shell_links.stop_vpn(s); };
    const auto guard = crypto::app_data_path(vpn_process::kTunRuntimeGuardFile);
    ASSERT_TRUE(guard);

    const json refused = call("vpn:start", json::object());
    EXPECT_EQ(error_code(refused), c.code) << refused.dump();
    EXPECT_EQ(status_trace().back(), std::string("error:") + c.code);
    EXPECT_FALSE(fs::exists(*guard));
    EXPECT_FALSE(vpn_process::active_runtime_snapshot(*state));
    EXPECT_EQ(admin->scripts().size(), c.prompts);

    // The button in the error state, now in System Proxy mode: a start, with no prompt.
    prepare();
    const json connected = call("vpn:toggle", nullptr);
    ASSERT_EQ(error_code(connected), "") << connected.dump();
    EXPECT_EQ(connected["data"]["state"], "connected");
    EXPECT_EQ(error_code(call("vpn:stop", nullptr)), "");
    EXPECT_EQ(error_code(call("auth:logout", nullptr)), "");
    EXPECT_EQ(status_trace().back(), "disconnected");

    // The next launch: its start-up recovery and its orderly exit ask for nothing either.
    stop_app();
    links->on_stop_vpn = nullptr;
    // A new state over the same HOME is what a relaunch amounts to: what is on disk stays, what
    // was in memory is gone.
    build_state();
    start_app();
    app::cleanup_stale_tun_guard_task(app());
    EXPECT_TRUE(app::application_exit_services().stop_vpn(app()));
    // The count has not moved since the refused start, so nothing in between asked for the
    // password again.
    EXPECT_EQ(admin->scripts().size(), c.prompts);
    EXPECT_TRUE(fakes.calls_of("pkexec").empty());
    EXPECT_FALSE(fs::exists(*guard));
    stop_app();
  }
}

// End to end: the shipped helper through fake pkexec and sudo runs fake-sing-box as root would,
// in a temporary root, vouched for by the loaded configuration.
TEST_F(VpnRuntime, TunThroughTheShippedHelper) {
  FakePrograms fakes;
  use_app_services(std::shared_ptr<platform::AdminShell>(platform::make_linux_admin_shell()));
  install_services();
  prepare(json::object(), true, selection::ProxyMode::Tun);
  // The shipped helper runs as root what it is given, so the engine must match the stored hash and
  // size. This comes after install_services, whose new state would not hold the configuration.
  ASSERT_TRUE(runtime_config::store_runtime_app_config(*state, config_vouching_for_fake_engine()));
  start_app();

  const json started = call("vpn:start", json::object());
  ASSERT_EQ(error_code(started), "") << started.dump();
  EXPECT_EQ(status_trace(), (Trace{"connecting", "connected"}));
  // Asks the installed helper itself and not the fixture's flags, so it shows that the engine is
  // up on the privileged side.
  EXPECT_TRUE(platform::privileged_status_job());
  const auto guard = crypto::app_data_path(vpn_process::kTunRuntimeGuardFile);
  ASSERT_TRUE(guard);
  EXPECT_TRUE(fs::exists(*guard));

  const json stopped = call("vpn:stop", nullptr);
  ASSERT_EQ(error_code(stopped), "") << stopped.dump();
  EXPECT_EQ(status_trace().back(), "disconnected");
  EXPECT_FALSE(platform::privileged_status_job());
  EXPECT_FALSE(fs::exists(*guard));
  EXPECT_EQ(fakes.calls_of("pkexec").size(), 1u) << "one bootstrap, then the rule lets sudo through";
}

}  // namespace
}  // namespace taloma::test
