#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/log.hpp"

using namespace taloma;

TEST(Log, CaptureKeepsTargetLevelAndTextAtInfoAndAbove) {
  log::CaptureSink sink;
  log::debug(log::kTarget, "[app] hidden {}", 1);
  log::info(log::module_target("vpn_process"), "[vpn] started {}", 2);
  log::warn(log::kTarget, "[store] careful");
  auto records = sink.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "taloma_wevra_lib::vpn_process");
  EXPECT_EQ(records[0].level, log::Level::Info);
  EXPECT_EQ(records[0].text, "[vpn] started 2");
  EXPECT_EQ(records[1].level, log::Level::Warn);
  EXPECT_EQ(sink.count_containing("careful"), 1u);
  sink.clear();
  EXPECT_TRUE(sink.records().empty());
}

// The logger outlives main: a detached task that logs during the teardown after main returns
// must not bring the process down. The race is not certain in one run, so a few are made.
TEST(Log, RecordsAfterMainReturnsEndTheProcessCleanly) {
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(run);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 1);
      ::execl(TALOMA_LOG_AFTER_MAIN_HELPER, TALOMA_LOG_AFTER_MAIN_HELPER, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
  }
}
