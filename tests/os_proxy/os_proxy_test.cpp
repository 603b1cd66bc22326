/*
 * Covers the system proxy once the engine that set it is gone: judging from the exit whether it
 * was left on, switching it off, and reporting a failure. The first tests need no engine, while
 * the EngineLoss fixture gives a test engine and the GNOME facility one shared settings store.
 * There the order is start the engine, kill it, confirm the proxy is still on, then reset it.
 */
#include "os_proxy/os_proxy.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "core/log.hpp"
#include "platform/system_proxy_gnome.hpp"
#include "support/gnome_keyfile.hpp"
#include "support/system_proxy_engine.hpp"

namespace taloma::os_proxy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(EngineExit, OnlyACleanExitRestoredTheProxy) {
  struct Case {
    const char* name;
    int wait_status;
    bool left_on;
  };
  // These are raw wait statuses: the exit code sits in the second byte, so 3 << 8 is exit code 3,
  // and a bare signal number means death by that signal.
  const Case cases[] = {
      {"exit 0", 0, false},
      {"exit 1", 1 << 8, true},
      {"exit 3", 3 << 8, true},
      {"SIGKILL", SIGKILL, true},
      {"SIGSEGV", SIGSEGV, true},
      {"SIGTERM", SIGTERM, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(engine_exit_left_system_proxy(c.wait_status), c.left_on);
  }
}

class OtherCodeFacility : public platform::SystemProxy {
 public:
  core::Result<platform::SystemProxySettings> read_settings() override { return platform::SystemProxySettings{}; }
  core::Status disable() override { return core::app_error("SOMETHING_ELSE", "the service went away"); }
};

TEST(DisableSystemProxy, EveryFailureCarriesTheOneCode) {
  auto none = disable_system_proxy(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "SYSTEM_PROXY_DISABLE_FAILED");
  EXPECT_EQ(none.error().message, "Failed to disable system proxy");

  OtherCodeFacility other;
  // The facility's own code is dropped, but its message survives as "reason" in the details.
  auto wrapped = disable_system_proxy(&other);
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error(), core::make_app_error("SYSTEM_PROXY_DISABLE_FAILED", "Failed to disable system proxy",
                                                  nlohmann::json{{"reason", "the service went away"}}));
}

// An engine that cannot run its own clean-up leaves GNOME's proxy on its dead port until the
// facility switches it off.
class EngineLoss : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and pattern holds the real
    // folder name afterwards.
    std::string pattern = (fs::temp_directory_path() / "taloma-os-proxy-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    keyfile_.emplace(root_ / "config");
  }
  void TearDown() override {
    keyfile_.reset();
    fs::remove_all(root_);
  }

  fs::path root_;
  // Optional because it can only be built once root_ is known, and must go before root_ is
  // deleted.
  std::optional<test::GnomeKeyfile> keyfile_;
  platform::GnomeSystemProxy facility_{test::kGsettings};
};

TEST_F(EngineLoss, KilledByAStopAfterItsGraceTimeOrBehindTheAppsBack) {
  struct Case {
    const char* name;
    nlohmann::json knobs;
    bool term_first;  // the stop's SIGTERM comes first and is ignored
  };
  const Case cases[] = {
      {"ignores SIGTERM, killed by the stop", {{"ignore_sigterm", true}}, true},
      {"killed behind the app's back", nlohmann::json::object(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::SystemProxyEngine engine(root_, c.term_first ? "stubborn" : "plain", c.knobs);
    ASSERT_TRUE(engine.start());
    ASSERT_EQ(test::GnomeKeyfile::mode(), "'manual'");
    if (c.term_first) {
      engine.process().signal(SIGTERM);
      // No status after 300 ms shows the engine is still running, so SIGTERM was indeed ignored.
      EXPECT_FALSE(engine.process().wait_for(300ms));
    }
    // SIGKILL cannot be caught, so the engine gets no chance to restore the proxy.
    engine.process().signal(SIGKILL);
    auto status = engine.process().wait_for(10s);
    ASSERT_TRUE(status);
    ASSERT_TRUE(engine_exit_left_system_proxy(*status));
    // Without this check, the 'none' below could be the engine's work instead of the facility's.
    EXPECT_EQ(test::GnomeKeyfile::mode(), "'manual'") << "the engine cleaned up after all";

    reset_system_proxy_after_engine_loss(&facility_, "was killed");
    EXPECT_EQ(test::GnomeKeyfile::mode(), "'none'");
    EXPECT_EQ(test::GnomeKeyfile::get("org.gnome.system.proxy.http", "enabled"), "false");
  }
}

TEST_F(EngineLoss, AFailedResetIsOnlyAWarning) {
  log::CaptureSink logs;
  // This program path does not exist in the fresh folder, so the disable is bound to fail.
  platform::GnomeSystemProxy broken((root_ / "no-gsettings").string());
  reset_system_proxy_after_engine_loss(&broken, "exited by itself");
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  const auto& record = records[0];
  EXPECT_EQ(record.level, log::Level::Warn);
  EXPECT_EQ(record.target, "taloma_wevra_lib::vpn_process");
  // Only the start is compared, as the rest of the error text depends on how the launch failed.
  EXPECT_TRUE(record.text.starts_with("[vpn] Failed to reset system proxy after sing-box exited by itself: "
                                         "AppError { code: \"SYSTEM_PROXY_DISABLE_FAILED\""))
      << record.text;
}

}  // namespace
}  // namespace taloma::os_proxy
