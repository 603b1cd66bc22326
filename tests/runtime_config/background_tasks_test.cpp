/*
 * Checks two separate effects of start_background_tasks against a fake download server: one
 * public-address capture per state, and one round of three refreshes per call. With 404
 * everywhere, a round leaves countable requests and two warnings, so the tests can tell when it
 * has ended. The work goes on after the call returns, so each test waits through refreshes_ended
 * or eventually before it reads the recorded URLs or the flags in state->publicIp. A mutex guards
 * the recorded URLs because the hook may run while the test reads them.
 */
#include "runtime_config/background_tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "core/log.hpp"
#include "runtime/diagnostics_hooks.hpp"
#include "singbox/download_fixture.hpp"

namespace taloma::runtime_config {
namespace {

using namespace std::chrono_literals;
using Fake = test::FakeDownloadServer;
using shell::testing::eventually;

constexpr const char* kBinaryWarning = "[app] Failed to refresh sing-box binary on startup: ";
constexpr const char* kTemplateWarning = "[app] Failed to refresh sing-box templates on startup: ";

// Every server the start-up tasks reach answers 404 from one fake host: the engine, the four
// templates and the three mirrors. The capture goes through a counting hook.
class StartupTasks : public singbox::testing::DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    serve_engine({Fake::status_answer(404)});
    for (const char* key : {"mainland-china", "russia", "iran", "other"}) {
      server.serve(std::string("/templates/") + key + ".json", Fake::status_answer(404));
    }
    // No mirror succeeds, so a refresh walks through all three and one round always costs three
    // mirror requests.
    for (int i = 0; i < 3; ++i) server.serve("/mirror-" + std::to_string(i), Fake::status_answer(404));
    home.set_mirrors({server.url("/mirror-0"), server.url("/mirror-1"), server.url("/mirror-2")});
    runtime::set_diagnostics_hooks({[this](const shell::AppHandle& app, const http::Client&, const std::string& url) {
      {
        std::lock_guard lock(mutex);
        capture_urls.push_back(url);
      }
      // The inner scope has released the mutex by now, so the list is not locked while the public
      // address is settled.
      runtime::settle_public_ip_without_capture(app);
    }});
  }
  void TearDown() override {
    // The hook holds `this`, so it has to go before the fixture does.
    runtime::set_diagnostics_hooks({});
    DownloadTest::TearDown();
  }

  void install_full_config() {
    std::map<std::string, runtime_config::SingboxTemplateEntry> templates;
    for (const char* key : {"mainland-china", "russia", "iran", "other"}) {
      templates[key] = {server.url(std::string("/templates/") + key + ".json"), std::string(64, 'a')};
    }
    // The engine is filed under the key of the platform running the test, which must therefore be
    // a known one.
    install_config({{*singbox::singbox_platform_key(), engine_entry()}}, templates);
  }
  std::size_t requests_under(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // Waits until `calls` rounds of the three refreshes have asked their servers and logged.
  ::testing::AssertionResult refreshes_ended(std::size_t calls, const log::CaptureSink& logs, bool configured = true) {
    const bool ok = eventually([&] {
      // Counts must match exactly, so surplus requests do not pass as success. Two configured
      // calls mean 6 mirror, 2 engine and 8 template requests plus two of each warning; without a
      // configuration the engine and templates get none, yet both warnings still appear.
      return requests_under("/mirror-") == 3 * calls && requests_under("/sing-box") == (configured ? calls : 0) &&
             requests_under("/templates/") == (configured ? 4 * calls : 0) &&
             logs.count_containing(kBinaryWarning) == calls && logs.count_containing(kTemplateWarning) == calls;
    });
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "mirrors " << requests_under("/mirror-") << ", engine "
                                         << requests_under("/sing-box") << ", templates " << requests_under("/templates/");
  }
  std::vector<std::string> captures() {
    std::lock_guard lock(mutex);
    return capture_urls;
  }
  struct Flags {
    std::optional<std::string> ip;
    bool captureStarted;
  };
  Flags public_ip_flags() {
    // Both fields are copied under one lock, so they describe the same moment.
    auto g = state->publicIp.lock();
    return {g.guard->ip, g.guard->captureStarted};
  }

  http::Client shared = *http::build_shared_client();
  std::mutex mutex;
  std::vector<std::string> capture_urls;
};

TEST_F(StartupTasks, TwoCallsCaptureOnceAndRefreshTwice) {
  log::CaptureSink logs;
  install_full_config();
  server.hold_heads();
  // Replies are held from here on, so a call that waited for its downloads would not come back.
  start_background_tasks(app(), shared);
  start_background_tasks(app(), shared);
  // Both calls are back while every request is still waiting for its head.
  EXPECT_TRUE(eventually([&] { return requests_under("/mirror-") == 2; }));
  // A refresh moves to the next mirror only after a failure, so with heads held each call is stuck
  // at its first mirror: two requests, no answers.
  EXPECT_EQ(server.answered(), 0u);
  server.release_heads();

  ASSERT_TRUE(refreshes_ended(2, logs));
  // The capture is not part of refreshes_ended and needs its own wait.
  ASSERT_TRUE(eventually([&] { return !captures().empty(); }));
  EXPECT_EQ(captures(), (std::vector<std::string>{"https://checker.example.invalid/me"}));
  EXPECT_TRUE(public_ip_flags().captureStarted);
}

TEST_F(StartupTasks, ARequestedVpnStartPreventsTheCapture) {
  log::CaptureSink logs;
  install_full_config();
  // Must be set before the call, which decides about the capture from this flag.
  state->publicIp.lock().guard->vpnStartRequested = true;
  start_background_tasks(app(), shared);
  ASSERT_TRUE(refreshes_ended(1, logs));
  EXPECT_TRUE(captures().empty());
  EXPECT_FALSE(public_ip_flags().captureStarted);
}

TEST_F(StartupTasks, WithoutAConfigurationTheCaptureWaitsForALaterCall) {
  log::CaptureSink logs;
  start_background_tasks(app(), shared);
  ASSERT_TRUE(refreshes_ended(1, logs, false));
  // The binary and the template refresh each report the absent configuration once.
  EXPECT_EQ(logs.count_containing("RUNTIME_CONFIG_NOT_READY"), 2u);
  EXPECT_TRUE(captures().empty());
  // The flag stays clear, which leaves the capture open to the later call.
  EXPECT_FALSE(public_ip_flags().captureStarted);

  install_full_config();
  start_background_tasks(app(), shared);
  ASSERT_TRUE(eventually([&] { return captures().size() == 1; }));
  // The sink still holds the first call's warnings, so the total to wait for is 1 + 1 = 2.
  ASSERT_TRUE(eventually([&] { return logs.count_containing(kTemplateWarning) == 2; }));
  ASSERT_TRUE(eventually([&] { return logs.count_containing(kBinaryWarning) == 2; }));
}

// Until the diagnostics exist, an automatic start must not wait for a capture nobody makes.
TEST_F(StartupTasks, TheDefaultCaptureSettlesWithoutAnAddress) {
  // Removes the hook from SetUp so that the built-in capture runs.
  runtime::set_diagnostics_hooks({});
  log::CaptureSink logs;
  install_full_config();
  start_background_tasks(app(), shared);
  ASSERT_TRUE(eventually([&] { return state->publicIp.lock().guard->settled.get(); }));
  EXPECT_FALSE(public_ip_flags().ip);
  // Lets the refreshes finish before the fixture is torn down.
  ASSERT_TRUE(refreshes_ended(1, logs));
}

}  // namespace
}  // namespace taloma::runtime_config
