#pragma once

#include <chrono>
#include <cstdint>

namespace taloma::core {

// Milliseconds since the Unix epoch, from the injected wall clock (the system clock by default).
std::uint64_t now_unix_ms();

// The conversion behind it: whole milliseconds since the epoch, 0 for an earlier time.
std::uint64_t unix_ms_of(std::chrono::system_clock::time_point t);

// Tests (through rt's virtual clock) replace the wall clock; nullptr restores the system clock.
using WallClockSource = std::uint64_t (*)();
void set_wall_clock_source(WallClockSource source);

}  // namespace taloma::core
