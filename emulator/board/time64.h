// The 64-bit time structures of 32-bit targets (glibc's __timespec64,
// __timeval64 and what holds them), for the entry points glibc uses there with 64-bit time.
#pragma once

#include <cstdint>

namespace emuboard {

struct Timespec64 {
    std::int64_t tv_sec;
    std::int32_t tv_nsec;
    std::int32_t pad;
};

struct Timeval64 {
    std::int64_t tv_sec;
    std::int64_t tv_usec;
};

struct Itimerval64 {
    Timeval64 it_interval;
    Timeval64 it_value;
};

struct Itimerspec64 {
    Timespec64 it_interval;
    Timespec64 it_value;
};

} // namespace emuboard
