// Reading a bus transcript written with --transcript-times: when a write of
// the chip's time registers arrived and what it wrote, when a read of them
// happened and what it gave, and what a program asked the system clock to
// be set to, and when. The ds3231ctl rows compute their alignment from
// these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace bench {

// The host's time of a transaction and the chip time (seconds since the
// epoch) in its seven time registers.
struct StampedTime {
    std::int64_t at_ns = 0;
    std::int64_t seconds = 0;
};

// "@SECONDS.NANOSECONDS W 68 00 ss mm hh dd DD MM YY": a write of the seven
// time registers from the register pointer 0.
std::optional<StampedTime> time_write(const std::string &line);

// "@SECONDS.NANOSECONDS W 68 00 ; R 68 7: ss mm hh dd DD MM YY": a read of
// them.
std::optional<StampedTime> time_read(const std::string &line);

// A request to set the system clock: its value and the host's time of it.
struct ClockSet {
    std::int64_t value_ns = 0;
    std::int64_t at_ns = 0;
};

// "C clock_settime SECONDS.NANOSECONDS @SECONDS.NANOSECONDS" (or
// settimeofday), or a step by an offset, "C clock_adjtime +S.N @..." (or
// adjtimex, either sign): the host's time of it plus the offset.
std::optional<ClockSet> clock_set(const std::string &line);

} // namespace bench
