// The time values the interposed entry points convert between the board's
// time and the host's (timespec and timeval of either time size), and
// whether they convert at all.
#pragma once

#include "board_time.h"
#include "real.h"

#include <cstdint>

namespace emuboard::time_values {

using board_time::kNsPerS;
inline constexpr std::int64_t kNsPerUs = 1000;

// Whether the board's time runs for this call (never inside dlsym).
inline bool running() { return !real::resolving() && board_time::active(); }

template <typename Ts> std::int64_t ns_of(const Ts &t) {
    return static_cast<std::int64_t>(t.tv_sec) * kNsPerS + static_cast<std::int64_t>(t.tv_nsec);
}
template <typename Ts> bool valid(const Ts &t) {
    return t.tv_sec >= 0 && t.tv_nsec >= 0 && t.tv_nsec < kNsPerS;
}
template <typename Ts> Ts timespec_of(std::int64_t ns) {
    Ts t{};
    if (ns < 0)
        ns = 0;
    t.tv_sec = static_cast<decltype(t.tv_sec)>(ns / kNsPerS);
    t.tv_nsec = static_cast<decltype(t.tv_nsec)>(ns % kNsPerS);
    return t;
}

template <typename Tv> std::int64_t ns_of_timeval(const Tv &t) {
    return static_cast<std::int64_t>(t.tv_sec) * kNsPerS +
           static_cast<std::int64_t>(t.tv_usec) * kNsPerUs;
}
template <typename Tv> bool valid_timeval(const Tv &t) {
    return t.tv_sec >= 0 && t.tv_usec >= 0 && t.tv_usec < 1'000'000;
}
// `ns` as a timeval, the microseconds cut off (a reading).
template <typename Tv> void put_timeval(Tv &t, std::int64_t ns) {
    t.tv_sec = static_cast<decltype(t.tv_sec)>(ns / kNsPerS);
    t.tv_usec = static_cast<decltype(t.tv_usec)>(ns % kNsPerS / kNsPerUs);
}
// `ns` as a timeval rounded up to the microsecond (a wait, never shorter).
template <typename Tv> Tv timeval_up(std::int64_t ns) {
    Tv t{};
    if (ns > 0)
        put_timeval(t, (ns + kNsPerUs - 1) / kNsPerUs * kNsPerUs);
    return t;
}

} // namespace emuboard::time_values
