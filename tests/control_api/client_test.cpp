/*
 * Checks how the control API client finds its base URL, waits for the engine, reads traffic
 * totals, measures node delay and judges runtime health. URL building and totals parsing are
 * tested as plain functions. The remaining tests share a fixture whose state supplies the HTTP
 * client, and they talk over loopback either to an engine started by the fixture or to a scripted
 * server named through SINGBOX_CLASH_API_URL. Traffic calls depend on state->runtimeActive, and
 * they leave their last totals in state->trafficRecord, so the order of calls matters there.
 */
#include "control_api/client.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "rt/clock.hpp"
#include "rt/task.hpp"
#include "runtime/vpn_app_fixture.hpp"
#include "vpn_process/active_runtime.hpp"

namespace taloma::control_api {
namespace {

using nlohmann::json;
using state::VpnState;

TEST(ClashApiBaseUrl, ComesFromTheUrlVariableElseTheControllerWithoutTrailingSlashes) {
  struct Case {
    std::optional<std::string> url;
    std::optional<std::string> controller;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "http://127.0.0.1:16756"},
      {std::nullopt, " 127.0.0.1:4000 ", "http://127.0.0.1:4000"},
      {"http://127.0.0.1:9/api///", "127.0.0.1:4000", "http://127.0.0.1:9/api"},
      {"  http://127.0.0.1:9/ \t", std::nullopt, "http://127.0.0.1:9"},
      {"   ", "127.0.0.1:4000", "http://127.0.0.1:4000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    test::ScopedEnv env;
    env.set("SINGBOX_CLASH_API_URL", c.url);
    env.set("SINGBOX_CLASH_API_EXTERNAL_CONTROLLER", c.controller);
    EXPECT_EQ(clash_api_base_url(), c.expected);
  }
}

// Candidates are tried in turn and an unusable one is skipped, not treated as zero. Negative
// numbers, null, objects and non-numeric text are unusable; numeric text is accepted and fractions
// are cut, so 9.8 gives 9. In the fifth row the upload passes over {} and "x" to reach 3 inside
// "traffic", while the download is found at the top level as 8. When nothing is usable the total
// is 0.
TEST(ParseTrafficTotals, TakesTheFirstUsableCandidate) {
  struct Case {
    const char* reply;
    std::uint64_t up;
    std::uint64_t down;
  };
  const Case cases[] = {
      {R"({"uploadTotal": 10, "downloadTotal": 20})", 10, 20},
      {R"({"traffic": {"up": "7", "down": 9.8}})", 7, 9},
      {R"({"uploadTotal": -1, "upload": 5})", 5, 0},
      {R"({"upload_total": "12", "up": 1, "download": null, "traffic": {"download_total": 4}})", 12, 4},
      {R"({"uploadTotal": {}, "traffic": {"uploadTotal": "x", "upload": 3}, "down": 8})", 3, 8},
      {R"({"traffic": 5})", 0, 0},
      {R"({})", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const json reply = json::parse(c.reply);
    // The flag picks the direction: true for upload, false for download. Each direction is
    // searched on its own, so one may come from the top level and the other from "traffic".
    EXPECT_EQ(parse_traffic_totals(reply, true), c.up);
    EXPECT_EQ(parse_traffic_totals(reply, false), c.down);
  }
}

class ControlApiClient : public test::VpnAppTest {
 protected:
  const http::Client& client() const { return state->shared_client; }
};

// The virtual clock makes the timeline exact: attempt 1 fails at 0 ms, attempt 2 at 500 ms, and
// attempt 3 succeeds at 1000 ms.
TEST_F(ControlApiClient, ReadyOnTheThirdAttemptAfterTwoPauses) {
  auto clock = std::make_shared<rt::VirtualClock>();
  rt::ScopedClock scoped(clock);
  // Stays empty until the task has stored a result, which lets the assertion tell a task that
  // never finished from one that returned an error. It is written on the task's side, so it is
  // read only after task.wait().
  std::optional<core::Status> outcome;
  auto task = rt::spawn([&] { outcome = wait_clash_api_ready(client(), clash_api_base_url(), "sing-box"); });
  // Attempts 1 and 2 find nothing listening; the engine comes up during the second pause.
  ASSERT_TRUE(clock->wait_for_waiters(1));
  // Time moves only once the task is waiting on the clock. Advancing earlier would let the pause
  // begin after the jump, with nothing left to wake it on time.
  clock->advance(500);
  // Waiting for the second pause proves that attempt 2 is over. Starting the engine sooner could
  // let attempt 2 succeed, and the clock would then not end at 1000 ms.
  ASSERT_TRUE(clock->wait_for_waiters(1));
  run_engine(engine_config("engine"));
  clock->advance(500);
  task.wait();
  ASSERT_TRUE(outcome && *outcome) << (outcome && !*outcome ? core::debug_string(outcome->error()) : "");
  EXPECT_EQ(clock->monotonic_ms(), 1000u);
  EXPECT_EQ(clock->waiters(), 0u);
  // The engine saw one request because the first two attempts had no listener to reach.
  EXPECT_EQ(engine_requests("engine", "GET").size(), 1u);
}

TEST_F(ControlApiClient, NeverReadyFailsAfterSixtyAttemptsAndARefusedSecretCountsAsNotReady) {
  run_engine(engine_config("engine", {{"refuse_secret", true}}));
  // The wait runs on the test's own thread and nothing here advances the clock, so this clock has
  // to let the pauses pass by itself. The sixty attempts therefore cost no real waiting time.
  rt::ScopedClock scoped(std::make_shared<rt::VirtualClock>(1'700'000'000'000, true));
  auto waited = wait_clash_api_ready(client(), clash_api_base_url(), "latency probe");
  ASSERT_FALSE(waited);
  // The whole error is compared, details included. The label passed to the wait appears in the
  // message, which is how callers with different purposes are told apart.
  EXPECT_EQ(waited.error(), core::make_app_error("SINGBOX_CONTROL_UNREACHABLE",
                                                 "Cannot reach latency probe control API after process start",
                                                 json{{"attempts", 60}}));
  const auto requests = engine_requests("engine", "GET");
  ASSERT_EQ(requests.size(), 60u);
  for (const auto& r : requests) {
    EXPECT_EQ(r["target"], "/version");
    EXPECT_EQ(r["auth"], "ok");  // the right secret, refused all the same
  }
}

// A failed request and an unusable reply are handled differently. An error status leaves the
// stored totals alone and reports them again, while a 200 whose body is not a JSON object
// overwrites them with zeros.
TEST_F(ControlApiClient, TrafficRepeatsTheLastTotalsOnFailureAndStoresZerosForAnUnusableReply) {
  test::LoopbackServer server(test::Scheme::Http);
  env.set("SINGBOX_CLASH_API_URL", server.base_url());
  // The handler captures body and status by reference, so changing them before a call scripts the
  // next reply without registering a new handler.
  std::string body = R"({"uploadTotal": 10, "downloadTotal": 20})";
  int status = 200;
  server.on("GET", "/connections", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  });

  // runtimeActive has not been set yet, so the snapshot is zero without asking the server, even
  // though the server would answer with 10 and 20.
  const json idle = traffic_snapshot(*state, client());
  EXPECT_EQ(idle["uploadTotalBytes"], 0);
  EXPECT_EQ(idle["downloadTotalBytes"], 0);
  EXPECT_EQ(server.request_count(), 0u);  // no engine counts as running

  state->runtimeActive = true;
  struct Step {
    const char* name;
    int status;
    std::string body;
    std::uint64_t up;
    std::uint64_t down;
  };
  // The steps form a sequence and cannot be reordered: a failing step expects the totals of the
  // step before it. The 401 step expects 3 and 4 because the previous reply stored them, and the
  // 500 step repeats 10 and 20 in the same way.
  const Step steps[] = {
      {"totals", 200, R"({"uploadTotal": 10, "downloadTotal": 20})", 10, 20},
      {"engine error repeats them", 500, "{}", 10, 20},
      {"not JSON stores zeros", 200, "<html>", 0, 0},
      {"again totals", 200, R"({"traffic": {"upload": 3, "download": "4"}})", 3, 4},
      {"refused secret repeats them", 401, R"({"message":"Unauthorized"})", 3, 4},
      {"an array stores zeros", 200, "[1, 2]", 0, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    status = s.status;
    body = s.body;
    const json snapshot = traffic_snapshot(*state, client());
    EXPECT_EQ(snapshot["uploadTotalBytes"], s.up);
    EXPECT_EQ(snapshot["downloadTotalBytes"], s.down);
    // Copies the record out in one statement, so the comparisons below work on a stable value. The
    // record must match the snapshot, because it is what the next failure will repeat.
    const auto stored = *state->trafficRecord.lock().guard;
    EXPECT_EQ(stored.uploadTotalBytes, s.up);
    EXPECT_EQ(stored.downloadTotalBytes, s.down);
  }
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  // Each control request carries the shared secret as a bearer token; the first request stands for
  // the others here.
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + singbox::control_api_secret());
}

TEST_F(ControlApiClient, TrafficShowsTheBytesCarriedThroughTheMixedInbound) {
  test::LoopbackServer target(test::Scheme::Http);
  target.reply("GET", "/payload", 200, std::string(5000, 'x'));
  run_engine(engine_config("engine", json::object(), true));
  const std::string mixed = engine_state("engine")["mixed"][0]["listen"];
  httplib::Client via(target.base_url());
  via.set_proxy("127.0.0.1", std::stoi(mixed.substr(mixed.rfind(':') + 1)));
  auto fetched = via.Get("/payload");
  ASSERT_TRUE(fetched);
  ASSERT_EQ(fetched->status, 200);

  // Set only now because the proxied fetch does not need it, whereas traffic_snapshot would answer
  // zeros without asking the engine.
  state->runtimeActive = true;
  const json snapshot = traffic_snapshot(*state, client());
  // Strictly more than the 5000 byte body, since the response's status line and headers pass
  // through the inbound too. The upload figure comes from the request alone, so it is only checked
  // to be above zero.
  EXPECT_GT(snapshot["downloadTotalBytes"].get<std::uint64_t>(), 5000u);
  EXPECT_GT(snapshot["uploadTotalBytes"].get<std::uint64_t>(), 0u);
}

TEST_F(ControlApiClient, DelayOfATagWithASpaceIsRequestedWithPercent20AndMeasured) {
  test::LoopbackServer slow(test::Scheme::Http);
  // The pause keeps the measured delay from rounding down to 0 ms, which the client would report
  // as no delay at all.
  slow.on("GET", "/generate_204", [&](const httplib::Request&, httplib::Response& res) {
    (void)slow.pause(std::chrono::milliseconds(30));
    res.status = 204;
  });
  run_engine(engine_config("engine"));
  const std::string test_url = slow.url("/generate_204") + "?a=b";
  // The tag's space must become %20 in the path. The test URL is encoded as a whole, including its
  // own "?" and "=", so that its query stays inside the url parameter: "?a=b" becomes "%3Fa%3Db".
  EXPECT_EQ(proxy_delay_url(clash_api_base_url(), "jp 1", test_url, 2000),
            clash_api_base_url() + "/proxies/jp%201/delay?timeout=2000&url=" + "http%3A%2F%2F127.0.0.1%3A" +
                std::to_string(slow.port()) + "%2Fgenerate_204%3Fa%3Db");
  // Outer blanks are trimmed from the tag but the inner one belongs to it, so "  jp 1 " asks for
  // "jp 1". The engine then fetches the slow server itself, which is why that server counts one
  // request.
  const auto delay = proxy_delay(client(), clash_api_base_url(), "  jp 1 ", test_url, 2000);
  ASSERT_TRUE(delay);
  EXPECT_GE(*delay, 1u);
  EXPECT_EQ(slow.request_count(), 1u);
  const auto requests = engine_requests("engine", "GET");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0]["target"].get<std::string>().starts_with("/proxies/jp%201/delay?timeout=2000&url="));
  EXPECT_EQ(requests[0]["status"], 200);
}

// A delay counts only if it is a positive number, given as a number or as numeric text. In the
// first row "delay" is 0, so the search moves on to "latency" and gives 35; with no other
// candidate a zero gives none.
TEST_F(ControlApiClient, DelayRepliesWithoutAPositiveNumberGiveNone) {
  test::LoopbackServer engine(test::Scheme::Http);
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::uint64_t> delay;
  };
  const Case cases[] = {
      {"latency after a zero delay", 200, R"({"delay": 0, "latency": 35})", 35},
      {"value as text", 200, R"({"value": "12"})", 12},
      {"zero delay", 200, R"({"delay": 0})", std::nullopt},
      {"timed out", 504, R"({"message":"Timeout"})", std::nullopt},
      {"not JSON", 200, "fast", std::nullopt},
      {"not an object", 200, "[35]", std::nullopt},
  };
  // The handler reads the case through this pointer, so it has to be moved to the new case before
  // the request is made.
  const Case* current = &cases[0];
  engine.on("GET", "/proxies/*", [&](const httplib::Request&, httplib::Response& res) {
    res.status = current->status;
    res.set_content(current->body, "application/json");
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    // The target URL is merely passed along in the query. The scripted server answers from the
    // table and never contacts it.
    EXPECT_EQ(proxy_delay(client(), engine.base_url(), "hk1", "http://127.0.0.1:1/", 2000), c.delay);
  }
  const auto before = engine.request_count();
  EXPECT_EQ(proxy_delay(client(), engine.base_url(), " \t ", "http://127.0.0.1:1/", 2000), std::nullopt);
  EXPECT_EQ(engine.request_count(), before);  // a blank tag sends nothing
}

// The helper's answer is weighed first. An error from it is returned unchanged. If it says
// running, /version decides between Connected and Error. If it says not running, that is an
// unexpected exit only when a runtime is tracked, no stop was requested and no error is recorded
// already; otherwise the current status is kept.
TEST_F(ControlApiClient, HealthVerdictFollowsTheHelperAndTheControlInterface) {
  start_app();
  test::LoopbackServer engine(test::Scheme::Http);
  env.set("SINGBOX_CLASH_API_URL", engine.base_url());
  int version_status = 200;
  engine.on("GET", "/version", [&](const httplib::Request&, httplib::Response& res) { res.status = version_status; });

  struct Case {
    const char* name;
    core::Result<bool> helper;
    int version_status;
    bool tracked;
    bool stop_requested;
    state::RuntimeStatusRecord current;
    core::Result<state::RuntimeStatusRecord> verdict;
  };
  const state::RuntimeStatusRecord disconnected{};
  const state::RuntimeStatusRecord failed{VpnState::Error, "VPN_START_FAILED", std::nullopt};
  const auto status_failed = core::make_app_error("MAC_RUNTIME_STATUS_FAILED", "status failed");
  // The 204 row shows that success is not limited to status 200. The time 1234 in the first
  // verdict comes from the tracked runtime, so the second row, with nothing tracked, is Connected
  // without a time.
  const Case cases[] = {
      {"running and answering", true, 200, true, false, disconnected,
       state::RuntimeStatusRecord{VpnState::Connected, std::nullopt, 1234}},
      {"running, nothing tracked", true, 204, false, false, disconnected,
       state::RuntimeStatusRecord{VpnState::Connected, std::nullopt, std::nullopt}},
      {"running, secret refused", true, 401, true, false, disconnected,
       state::RuntimeStatusRecord{VpnState::Error, "Control API unreachable", std::nullopt}},
      {"not running while tracked", false, 200, true, false, disconnected,
       state::RuntimeStatusRecord{VpnState::Error, "RUNTIME_PROCESS_EXITED", std::nullopt}},
      {"not running during a stop", false, 200, true, true, disconnected, disconnected},
      {"not running, nothing tracked", false, 200, false, false, disconnected, disconnected},
      {"not running after an error", false, 200, true, false, failed, failed},
      {"helper failed", std::unexpected(status_failed), 200, true, false, disconnected, std::unexpected(status_failed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    version_status = c.version_status;
    state->vpnStopping = c.stop_requested;
    *state->runtimeStatus.lock().guard = c.current;
    // Clears what the previous case tracked, since the state is shared by all rows and only some
    // of them install a runtime.
    vpn_process::clear_active_runtime(*state);
    if (c.tracked) {
      *state::lock_active_runtime(*state) = std::make_shared<vpn_process::ActiveRuntime>(
          vpn_process::ActiveRuntime{"p", "b", "c", 1234, vpn_process::RuntimeKind::PrivilegedTun});
    }
    const auto helper = c.helper;
    EXPECT_EQ(probe_runtime_health(client(), *state, [helper] { return helper; }), c.verdict);
  }
}

}  // namespace
}  // namespace taloma::control_api
