// The system clocks in nanoseconds, for the chip model and the board.
#pragma once

#include <time.h>

#include <cstdint>

namespace emuboard {

// Nanoseconds of clock `id` (CLOCK_MONOTONIC, CLOCK_REALTIME).
std::int64_t clock_ns(clockid_t id);

} // namespace emuboard
