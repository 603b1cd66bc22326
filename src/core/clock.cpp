/*
 * Reads wall time through one atomic function pointer, loaded afresh on each call: a non-null
 * source's value is returned as it is, while null falls back to the system clock, clamped at the
 * epoch.
 */
#include "core/clock.hpp"

#include <atomic>

namespace taloma::core {
namespace {
std::atomic<WallClockSource> g_source{nullptr};
}

std::uint64_t unix_ms_of(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t now_unix_ms() {
  if (auto source = g_source.load(std::memory_order_acquire)) return source();
  return unix_ms_of(std::chrono::system_clock::now());
}

void set_wall_clock_source(WallClockSource source) { g_source.store(source, std::memory_order_release); }

}  // namespace taloma::core
