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
