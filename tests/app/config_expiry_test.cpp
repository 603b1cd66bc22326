/*
 * Checks the removal of expired configuration files under a virtual clock, so that hours pass at
 * once. Files get modification times relative to that clock, and the loop runs as a task that
 * makes a pass and then sleeps on it. A test advances the clock and waits until the loop sleeps
 * again before it looks at the files, since it would otherwise race with the pass. A pass needs
 * the state's vpnOperationLock, and it spares the running configuration while a runtime is
 * recorded or a guard file exists.
 */
#include "app/config_expiry.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "app/temp_dirs.hpp"
#include "core/log.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"

namespace taloma::app {
namespace {

namespace fs = std::filesystem;

// A whole number of seconds, so the division by 1000 for file times loses nothing.
constexpr std::uint64_t kStartMs = 1'800'000'000'000;
constexpr std::int64_t kHour = 3600;

class ConfigExpiry : public testing::TempDirsTest {
 protected:
  void TearDown() override {
    // The handle is valid only in tests that started the loop. Aborting and then waiting makes
    // sure that no pass touches the folders while they are taken down.
    if (loop.valid()) {
      loop.abort();
      loop.wait();
    }
    TempDirsTest::TearDown();
  }

  fs::path data() const { return dir("HOME") / "Library" / "Application Support" / "com.taloma.desktop"; }
  fs::path running() const { return data() / "sing-box" / "config.json"; }
  fs::path old_copy() const { return data() / "sing-box" / "cache" / "runtime-sid-1-other-local-on-off-off-v2.json"; }

  // A file last modified `age_seconds` before the virtual now.
  void make(const fs::path& p, std::int64_t age_seconds) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary and closes at the end of this statement, so no late write can
    // overwrite the time set below.
    std::ofstream(p) << "{}";
    const std::int64_t now = static_cast<std::int64_t>(clock->now_unix_ms() / 1000);
    // Access time first, then modification time. At the start of the clock, an age of 23 hours
    // gives 1,800,000,000 - 82,800 = 1,799,917,200 seconds.
    timespec times[2] = {{now - age_seconds, 0}, {now - age_seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  void start_loop() {
    // The task holds its own reference to the state.
    loop = rt::spawn([s = state] { config_expiry_loop(s); }, "config_expiry_loop");
  }
  // The loop finished a pass and sleeps again.
  void wait_for_sleep() { ASSERT_TRUE(clock->wait_for_waiters(1)); }

  // The order of these members matters: scoped_clock takes the clock declared before it, and is in
  // place before the state is created.
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>(kStartMs);
  rt::ScopedClock scoped_clock{clock};
  std::shared_ptr<state::BridgeState> state = std::make_shared<state::BridgeState>(http::Client{});
  log::CaptureSink logs;
  rt::TaskHandle loop;
};

TEST_F(ConfigExpiry, FirstPassAtOnceThenEveryHour) {
  // The running configuration is 23 hours old at the first pass and exactly 24 at the second, so a
  // file expires on reaching a full day, not only after it.
  make(running(), 23 * kHour);
  make(old_copy(), 25 * kHour);
  start_loop();
  wait_for_sleep();
  EXPECT_FALSE(fs::exists(old_copy()));
  EXPECT_TRUE(fs::exists(running()));  // 23 hours old

  clock->advance(kConfigExpiryIntervalMs);
  wait_for_sleep();
  EXPECT_FALSE(fs::exists(running()));  // a day old at the second pass
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(ConfigExpiry, WhileARuntimeMayUseTheConfigurationOnlyTheCacheIsPruned) {
  struct Case {
    const char* name;
    const char* guard;  // relative to the data folder; null: none
    bool runtime_recorded;
  };
  const Case cases[] = {
      {"a runtime is recorded", nullptr, true},
      {"TUN guard", "runtime/tun-runtime-guard.json", false},
      {"system-proxy guard", "runtime/system-proxy-guard.json", false},
      {"nothing runs", nullptr, false},
  };
  // The files are made anew for each case because the previous one may have deleted them, and the
  // runtime folder is cleared of the previous guard.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(running(), 2 * 24 * kHour);
    make(old_copy(), 2 * 24 * kHour);
    std::error_code ec;
    fs::remove_all(data() / "runtime", ec);
    if (c.guard) make(data() / c.guard, 0);
    // Only its presence is read here, never its content.
    static int marker = 0;
    *state::lock_active_runtime(*state) =
        c.runtime_recorded ? std::shared_ptr<state::ActiveRuntime>(std::shared_ptr<int>{},
                                                                   reinterpret_cast<state::ActiveRuntime*>(&marker))
                           : nullptr;

    // Called directly instead of through the loop, so that the result itself can be checked.
    ASSERT_TRUE(config_expiry_cleanup(*state).has_value());
    EXPECT_FALSE(fs::exists(old_copy()));
    // Only the last case, with neither a guard nor a recorded runtime, loses the running
    // configuration.
    EXPECT_EQ(fs::exists(running()), c.guard != nullptr || c.runtime_recorded);
  }
  *state::lock_active_runtime(*state) = nullptr;
}

TEST_F(ConfigExpiry, AHeldOperationLockDelaysThePassAndTheHourCountsFromItsEnd) {
  make(running(), 2 * 24 * kHour);
  auto held = state->vpnOperationLock.try_lock();
  ASSERT_TRUE(held.has_value());
  start_loop();
  // The loop is waiting for the lock, not for the clock, so this half hour triggers nothing.
  clock->advance(30 * 60 * 1000);  // a long VPN start
  EXPECT_TRUE(fs::exists(running()));
  held->release();
  wait_for_sleep();
  EXPECT_FALSE(fs::exists(running()));

  make(running(), 2 * 24 * kHour);
  // The pass ended at minute 30, so the next is due at minute 90, not 60. One millisecond short of
  // that the loop must still be asleep.
  clock->advance(kConfigExpiryIntervalMs - 1);
  EXPECT_EQ(clock->waiters(), 1u);
  EXPECT_TRUE(fs::exists(running()));
  clock->advance(1);
  wait_for_sleep();
  EXPECT_FALSE(fs::exists(running()));
}

TEST_F(ConfigExpiry, AFailedPassIsAWarningAndTheLoopGoesOn) {
  // A folder in place of an old running configuration cannot be deleted as a file.
  fs::create_directories(running());
  const std::int64_t now = static_cast<std::int64_t>(kStartMs / 1000);
  timespec times[2] = {{now - 2 * 24 * kHour, 0}, {now - 2 * 24 * kHour, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, running().c_str(), times, 0), 0);
  const std::string warning =
      "[app] Config expiry cleanup failed: AppError { code: \"RUNTIME_CONFIG_CLEANUP_FAILED\", "
      "message: \"Unable to remove expired configuration\"";

  start_loop();
  wait_for_sleep();
  EXPECT_EQ(logs.count_containing(warning), 1u);
  // The lock is given back after a failed pass too, and isn't held during the sleep.
  EXPECT_FALSE(state->vpnOperationLock.is_locked());
  // The folder is still there, so a second warning shows that the loop survived the first failure.
  clock->advance(kConfigExpiryIntervalMs);
  wait_for_sleep();
  EXPECT_EQ(logs.count_containing(warning), 2u);
}

}  // namespace
}  // namespace taloma::app
