/*
 * Reads a clock as one nanosecond count, widening seconds first against 32-bit overflow.
 */
#include "clock.h"

namespace emuboard {

std::int64_t clock_ns(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

} // namespace emuboard
