/*
 * Runs the start-up tasks against one fake HTTP server: the refreshes of engine, templates and
 * remote configuration, and the capture of the public address. The tests install or withhold a
 * configuration, call start_background_tasks, and then watch from outside, because the work
 * continues after the call returns. Progress is read from requests counted by path prefix, from
 * warnings in the log and from the publicIp flags in the shared state. The log sink is opened
 * before the tasks start, so that no warning is missed.
 */
#include "app/background_tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "core/log.hpp"
#include "public_ip/capture.hpp"
#include "runtime_config/runtime_config.hpp"
#include "singbox/download_fixture.hpp"

namespace taloma::app {
namespace {

using namespace std::chrono_literals;
using Fake = test::FakeDownloadServer;
using shell::testing::eventually;

// With the servers answering 404, or without a configuration, each refresh ends in one such
// warning, so counting them tells how many refreshes have finished.
constexpr const char* kBinaryWarning = "[app] Failed to refresh sing-box binary on startup: ";
constexpr const char* kTemplateWarning = "[app] Failed to refresh sing-box templates on startup: ";

// Every server the start-up tasks reach answers 404 from one fake host: the engine, the four
// templates and the three mirrors. The public address lookup on the same host answers. The state
// starts these tasks when a configuration arrives, as the application's does.
class StartupTasks : public singbox::testing::DownloadTest {
 protected:
  void SetUp() override {
    auto capture = std::make_shared<public_ip::CaptureSettings>();
    capture->app_version = "1.1.0";
    provisions.provide(std::move(capture));
    auto arrival = std::make_shared<runtime_config::ConfigArrival>();
    arrival->start = start_background_tasks;
    provisions.provide(std::move(arrival));
    DownloadTest::SetUp();
    serve_engine({Fake::status_answer(404)});
    for (const char* key : {"mainland-china", "russia", "iran", "other"}) {
      server.serve(std::string("/templates/") + key + ".json", Fake::status_answer(404));
    }
    for (int i = 0; i < 3; ++i) server.serve("/mirror-" + std::to_string(i), Fake::status_answer(404));
    home.set_mirrors({server.url("/mirror-0"), server.url("/mirror-1"), server.url("/mirror-2")});
    server.serve("/me", Fake::bytes_answer("203.0.113.5\n"));
  }

  // Points the engine, the templates and the address lookup at the fake server. Storing the
  // configuration this way starts no tasks, so the tests count only the rounds they start
  // themselves.
  void install_full_config() {
    auto config = *runtime_config::parse_remote_app_config(rc_test::sample_document());
    config.singboxBinaries = {{*singbox::singbox_platform_key(), engine_entry()}};
    for (const char* key : {"mainland-china", "russia", "iran", "other"}) {
      config.singboxTemplates[key] = {server.url(std::string("/templates/") + key + ".json"), std::string(64, 'a')};
    }
    config.publicIpLookupUrl = server.url("/me");
    ASSERT_TRUE(runtime_config::store_runtime_app_config(*state, std::move(config)));
  }
  // Counts requests as they arrive, answered or not, so it also works while the server holds its
  // answers back.
  std::size_t requests_under(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // Waits until `calls` rounds of the three refreshes have asked their servers and logged.
  // `engine_downloads`: refreshes whose engine download overlapped share one.
  ::testing::AssertionResult refreshes_ended(std::size_t calls, const log::CaptureSink& logs, bool configured = true,
                                             std::optional<std::size_t> engine_downloads = std::nullopt) {
    // Without a configuration there is no address for the engine or the templates, so none of
    // their requests are expected. Two configured calls give 3 * 2 = 6 mirror requests, 4 * 2 = 8
    // template requests and 2 engine requests, or 1 when engine_downloads is 1.
    const std::size_t engine = configured ? engine_downloads.value_or(calls) : 0;
    // The counts must match exactly: a surplus request or warning never satisfies the condition
    // and ends in a failure. The warnings are needed as well, since a request is counted before
    // its refresh is over.
    const bool ok = eventually([&] {
      return requests_under("/mirror-") == 3 * calls && requests_under("/sing-box") == engine &&
             requests_under("/templates/") == (configured ? 4 * calls : 0) &&
             logs.count_containing(kBinaryWarning) == calls && logs.count_containing(kTemplateWarning) == calls;
    });
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "mirrors " << requests_under("/mirror-") << ", engine "
                                         << requests_under("/sing-box") << ", templates " << requests_under("/templates/");
  }
  std::size_t captures() const { return requests_under("/me"); }
  struct Flags {
    std::optional<std::string> ip;
    bool captureStarted;
    bool settled;
  };
  // Copies the three values under one lock, so they belong to the same moment, and the lock is
  // released on return.
  Flags public_ip_flags() {
    auto g = state->publicIp.lock();
    return {g.guard->ip, g.guard->captureStarted, g.guard->settled.get()};
  }

  http::Client shared = *http::build_shared_client();
};

TEST_F(StartupTasks, TwoCallsCaptureOnceAndRefreshTwice) {
  log::CaptureSink logs;
  install_full_config();
  // With every answer held back, the second call is certain to overlap the first.
  server.hold_heads();
  start_background_tasks(state, shared);
  start_background_tasks(state, shared);
  // Both calls are back while every request is still waiting for its head.
  EXPECT_TRUE(eventually([&] { return requests_under("/mirror-") == 2; }));
  // A refresh asks the mirrors one after another, so two refreshes held at their first mirror make
  // two requests, not six.
  EXPECT_EQ(server.answered(), 0u);
  server.release_heads();

  // The second refresh joined the engine download of the first, still in flight; each logs.
  ASSERT_TRUE(refreshes_ended(2, logs, true, 1));
  // The capture runs apart from the refreshes and may settle after them, so it needs its own wait.
  ASSERT_TRUE(eventually([&] { return public_ip_flags().settled; }));
  EXPECT_EQ(captures(), 1u);
  EXPECT_EQ(server.requests_for("/me").at(0).header("User-Agent"), "Taloma/1.1.0");
  EXPECT_TRUE(public_ip_flags().captureStarted);
  EXPECT_EQ(public_ip_flags().ip, "203.0.113.5");
}

TEST_F(StartupTasks, ARequestedVpnStartPreventsTheCapture) {
  log::CaptureSink logs;
  install_full_config();
  // The temporary lock ends with this statement, before start_background_tasks looks at the flag.
  state->publicIp.lock().guard->vpnStartRequested = true;
  start_background_tasks(state, shared);
  ASSERT_TRUE(refreshes_ended(1, logs));
  EXPECT_EQ(captures(), 0u);
  // The zero count above could merely be early; this flag shows that no capture was begun at all.
  EXPECT_FALSE(public_ip_flags().captureStarted);
  EXPECT_FALSE(public_ip_flags().ip);
}

TEST_F(StartupTasks, WithoutAConfigurationTheCaptureWaitsForALaterCall) {
  log::CaptureSink logs;
  start_background_tasks(state, shared);
  ASSERT_TRUE(refreshes_ended(1, logs, false));
  // One from the engine refresh and one from the template refresh, which both need the
  // configuration.
  EXPECT_EQ(logs.count_containing("RUNTIME_CONFIG_NOT_READY"), 2u);
  EXPECT_EQ(captures(), 0u);
  EXPECT_FALSE(public_ip_flags().captureStarted);

  // The earlier call must not have used up the single capture, or the address would never arrive
  // now.
  install_full_config();
  start_background_tasks(state, shared);
  ASSERT_TRUE(eventually([&] { return public_ip_flags().ip == "203.0.113.5"; }));
  EXPECT_EQ(captures(), 1u);
  // Two warnings of each kind: one from the round without a configuration and one from the round
  // with it. Waiting for both also keeps the test open until the second round's refreshes have
  // logged.
  ASSERT_TRUE(eventually([&] { return logs.count_containing(kTemplateWarning) == 2; }));
  ASSERT_TRUE(eventually([&] { return logs.count_containing(kBinaryWarning) == 2; }));
}

TEST_F(StartupTasks, TheConfigurationThePageAsksForStartsTheCaptureThatWaited) {
  log::CaptureSink logs;
  start_background_tasks(state, shared);
  ASSERT_TRUE(refreshes_ended(1, logs, false));
  EXPECT_EQ(captures(), 0u);

  nlohmann::json document = rc_test::sample_document();
  document["publicIpLookupUrl"] = server.url("/me");
  // From here the first mirror answers and a lookup stops there. The five mirror requests expected
  // at the end are three from the first round, one from the call below, and one from the refresh
  // that the arriving configuration starts.
  server.serve("/mirror-0", Fake::bytes_answer(document.dump()));
  // The body of "app:ensureRuntimeConfigReady", on the client the start-up tasks use.
  const auto reply = runtime_config::ensure_runtime_config_ready(state, shared);
  ASSERT_TRUE(reply) << reply.error().code;
  ASSERT_TRUE(eventually([&] { return public_ip_flags().ip == "203.0.113.5"; }));
  EXPECT_EQ(captures(), 1u);
  EXPECT_TRUE(public_ip_flags().settled);
  // The second round of refreshes asks the first mirror, which answers, and finds no templates.
  ASSERT_TRUE(eventually([&] { return requests_under("/mirror-") == 5 && logs.count_containing(kTemplateWarning) == 2; }));
}

}  // namespace
}  // namespace taloma::app
