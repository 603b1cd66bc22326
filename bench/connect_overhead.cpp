// Median time from "vpn:start" to the connected event, minus the stand-in engine's own time from
// its start to a listening control interface (its state file), over repeated system-proxy
// connects. The start's fixed pause after the spawn is part of the figure.

#include <algorithm>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "runtime/vpn_runtime_fixture.hpp"

namespace taloma::test {
namespace {

constexpr int kConnects = 15;

class ConnectOverhead : public VpnRuntimeTest {};

TEST_F(ConnectOverhead, Median) {
  prepare();
  start_app();
  std::vector<double> overhead_ms;
  for (int i = 0; i < kConnects; ++i) {
    const std::uint64_t before = core::now_unix_ms();
    const json started = call("vpn:start", json::object());
    ASSERT_TRUE(started.value("ok", false)) << started.dump();
    std::uint64_t connected_at = 0;
    for (const auto& e : status_events()) {
      if (e["state"] == "connected" && e["detail"].is_null()) connected_at = e["ts"].get<std::uint64_t>();
    }
    const json s = engine_state("engine");
    const auto engine_ready = s["ready_at_ms"].get<std::uint64_t>() - s["started_at_ms"].get<std::uint64_t>();
    overhead_ms.push_back(static_cast<double>(connected_at - before) - static_cast<double>(engine_ready));
    ASSERT_TRUE(call("vpn:stop", nullptr).value("ok", false));
  }
  std::sort(overhead_ms.begin(), overhead_ms.end());
  std::printf("connect_overhead: median %.0f ms over %d connects (min %.0f, max %.0f)\n",
              overhead_ms[overhead_ms.size() / 2], kConnects, overhead_ms.front(), overhead_ms.back());
}

}  // namespace
}  // namespace taloma::test
