/*
 * Covers the error value reported when bridge state can't be locked, and a locking helper that
 * heals a poisoned record and logs one warning.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/log.hpp"
#include "rt/poisonable.hpp"
#include "rt/locks.hpp"

using namespace taloma;

TEST(BridgeStateLockError, CarriesTheLabel) {
  auto e = rt::bridge_state_lock_error("storeCache");
  EXPECT_EQ(e.code, "WEVRA_BRIDGE_STATE_LOCK_FAILED");
  EXPECT_EQ(e.message, "Failed to access Wevra bridge state");
  ASSERT_TRUE(e.details.has_value());
  EXPECT_EQ(*e.details, (nlohmann::json{{"state", "storeCache"}}));
  // The dumped text also pins the key order code, message, details, which is not alphabetical, so
  // an object type that sorts its keys would fail here.
  EXPECT_EQ(core::app_error_to_json(e).dump(),
            R"({"code":"WEVRA_BRIDGE_STATE_LOCK_FAILED","message":"Failed to access Wevra bridge state",)"
            R"("details":{"state":"storeCache"}})");
}

TEST(LockRecovering, HealsAPoisonedLockWithOneWarning) {
  rt::Poisonable<int> record(1);
  log::CaptureSink sink;
  {
    auto g = rt::lock_recovering(record, "[vpn] vpn_process");
    EXPECT_EQ(*g, 1);
  }
  EXPECT_TRUE(sink.records().empty());  // healthy: nothing said

  // The guard dies while the exception unwinds, which poisons the record; the 2 already written
  // stays.
  EXPECT_THROW(
      {
        auto g = record.lock();
        *g.guard = 2;
        throw std::runtime_error("panic");
      },
      std::runtime_error);
  ASSERT_TRUE(record.is_poisoned());

  // The first pass meets the poison, clears it and logs; the second meets a healthy lock and must
  // stay silent.
  for (int i = 0; i < 2; ++i) {
    auto g = rt::lock_recovering(record, "[vpn] vpn_process");
    EXPECT_EQ(*g, 2);  // the value as left
    EXPECT_FALSE(record.is_poisoned());
  }
  auto records = sink.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "taloma_wevra_lib");
  EXPECT_EQ(records[0].text,
            "[vpn] vpn_process mutex was poisoned by a prior panic; recovering the guarded value instead of "
            "treating it as unavailable");
}
