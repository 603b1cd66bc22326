/*
 * Exercises the two ways of moving work off the caller: store jobs, whose result or exception
 * comes back as a value, and plain blocking jobs, whose exception comes back through a future. It
 * also shows that a started store job does not depend on the request that waits for it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <stdexcept>
#include <string>

#include "core/log.hpp"
#include "flag.hpp"
#include "rt/blocking.hpp"
#include "rt/store_task.hpp"
#include "rt/task.hpp"

using namespace taloma;
using rt::testing::Flag;

TEST(StoreTask, APanickingJobGivesTheFixedErrorAndTheRunnerStaysUsable) {
  log::CaptureSink sink;
  auto failed = rt::run_store_task<int>([]() -> core::Result<int> { throw std::runtime_error("disk on fire"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "STORE_BLOCKING_TASK_FAILED");
  EXPECT_EQ(failed.error().message, "A background store task panicked");
  ASSERT_TRUE(failed.error().details.has_value());  // present null, not absent
  EXPECT_TRUE(failed.error().details->is_null());
  EXPECT_EQ(failed.error(), rt::store_blocking_task_failed());

  // An int is no std::exception, so this passes only if the runner catches every thrown type.
  auto status = rt::run_store_task<void>([]() -> core::Status { throw 1; });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().code, "STORE_BLOCKING_TASK_FAILED");

  auto later = rt::run_store_task<std::string>([]() -> core::Result<std::string> { return "fine"; });
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, "fine");
  auto ok = rt::run_store_task<void>([]() -> core::Status { return {}; });
  EXPECT_TRUE(ok);
  EXPECT_TRUE(sink.records().empty());  // the panic is not logged
}

TEST(StoreTask, TheJobsOwnErrorPassesUnchanged) {
  auto own = core::make_app_error("APP_STORE_INVALID_JSON", "bad json", nlohmann::json{{"file", "user.settings"}});
  auto result = rt::run_store_task<int>([own]() -> core::Result<int> { return std::unexpected(own); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), own);

  // Missing details must stay missing here, unlike the fixed panic error above, whose details are
  // a present null.
  auto no_details = core::make_app_error("APP_STORE_INVALID_JSON", "bad json");
  auto status = rt::run_store_task<void>([no_details]() -> core::Status { return std::unexpected(no_details); });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), no_details);
  EXPECT_FALSE(status.error().details.has_value());
}

TEST(StoreTask, AStartedJobFinishesAfterItsWaiterIsGone) {
  auto job_started = Flag::make();
  auto let_job_end = Flag::make();
  auto written = Flag::make();
  // The flags and the counter are shared pointers copied into both lambdas, because the job may
  // outlive the request that submitted it.
  auto store = std::make_shared<std::atomic<int>>(0);
  {
    auto request = rt::spawn([=] {
      auto r = rt::run_store_task<void>([=]() -> core::Status {
        job_started->set();
        let_job_end->wait();
        store->store(42);
        written->set();
        return {};
      });
      (void)r;
    });
    // The job must have started before the abort, since the promise to finish covers started jobs.
    ASSERT_TRUE(job_started->wait());
    request.abort();
  }  // handle dropped: the request is abandoned
  // The job is held until the request has been aborted and its handle dropped, so the write of 42
  // can only happen afterwards.
  let_job_end->set();
  ASSERT_TRUE(written->wait());
  EXPECT_EQ(*store, 42);
}

// Two jobs that need each other can only finish if the pool starts a thread while one is busy.
TEST(BlockingPool, StartsAThreadWhenNoneIsFree) {
  // The three parties are both jobs and this thread. With a single pool thread, the second job
  // would queue behind the first and nobody would get past the barrier.
  auto meet = std::make_shared<std::barrier<>>(3);
  auto a = rt::spawn_blocking([meet] { meet->arrive_and_wait(); return 1; });
  auto b = rt::spawn_blocking([meet] { meet->arrive_and_wait(); return 2; });
  meet->arrive_and_wait();
  ASSERT_EQ(a.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(b.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(a.get() + b.get(), 3);

  auto thrown = rt::spawn_blocking([]() -> int { throw std::logic_error("x"); });
  EXPECT_THROW(thrown.get(), std::logic_error);
}
