/*
 * Turns single transcript lines into host times in nanoseconds, paired with either the chip's
 * register time or a requested clock value. Register lines carry their stamp first, so stamp()
 * takes it off and the remainder is matched against the caller's format. Clock requests carry it
 * last, so clock_set() reads the value and then calls stamp() on the tail. A line that does not
 * match in full gives nullopt.
 */
#include "clock_traces.h"

#include "time_registers.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace bench {

namespace {

constexpr std::int64_t kNsPerS = 1000000000;

// "@SECONDS.NANOSECONDS" at the start of `text`; the rest after the space.
bool stamp(const char *text, std::int64_t &ns, const char *&rest) {
    long long sec = 0;
    long long nsec = 0;
    int used = 0;
    if (std::sscanf(text, "@%lld.%9lld %n", &sec, &nsec, &used) != 2 || used == 0)
        return false;
    // The fraction is read as a whole number of nanoseconds, so it needs all nine digits:
    // "@12.000000500" gives 12000000500.
    ns = sec * kNsPerS + nsec;
    rest = text + used;
    return true;
}

std::optional<StampedTime> stamped_registers(const std::string &line, const char *format) {
    StampedTime t;
    const char *rest = nullptr;
    if (!stamp(line.c_str(), t.at_ns, rest))
        return std::nullopt;
    unsigned r[7] = {};
    int used = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int got =
        std::sscanf(rest, format, &r[0], &r[1], &r[2], &r[3], &r[4], &r[5], &r[6], &used);
#pragma GCC diagnostic pop
    long long seconds = 0;
    // The count is tested first, since %n sets used only after all seven bytes convert; the
    // terminator check then refuses trailing text.
    if (got != 7 || rest[used] != '\0' || time_registers_seconds(r, &seconds) == 0)
        return std::nullopt;
    t.seconds = seconds;
    return t;
}

} // namespace

std::optional<StampedTime> time_write(const std::string &line) {
    // A read's line fails here at its ";", which %2x cannot convert.
    return stamped_registers(line, "W 68 00 %2x %2x %2x %2x %2x %2x %2x%n");
}

std::optional<StampedTime> time_read(const std::string &line) {
    return stamped_registers(line, "W 68 00 ; R 68 7: %2x %2x %2x %2x %2x %2x %2x%n");
}

std::optional<ClockSet> clock_set(const std::string &line) {
    long long sec = 0;
    long long nsec = 0;
    int used = 0;
    for (const char *format : {"C clock_settime %lld.%9lld %n", "C settimeofday %lld.%9lld %n"}) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        const int got = std::sscanf(line.c_str(), format, &sec, &nsec, &used);
#pragma GCC diagnostic pop
        if (got != 2 || used == 0)
            continue;
        ClockSet c;
        c.value_ns = sec * kNsPerS + nsec;
        const char *rest = nullptr;
        // Once the value has matched, a bad stamp ends the search instead of trying the next
        // format.
        if (!stamp(line.c_str() + used, c.at_ns, rest) || *rest != '\0')
            return std::nullopt;
        return c;
    }
    // A step by an offset (ADJ_SETOFFSET): the clock, which read the
    // host's time, then reads that plus the offset.
    char sign = 0;
    for (const char *format : {"C clock_adjtime %c%lld.%9lld %n", "C adjtimex %c%lld.%9lld %n"}) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        const int got = std::sscanf(line.c_str(), format, &sign, &sec, &nsec, &used);
#pragma GCC diagnostic pop
        if (got != 3 || used == 0 || (sign != '+' && sign != '-'))
            continue;
        ClockSet c;
        const char *rest = nullptr;
        if (!stamp(line.c_str() + used, c.at_ns, rest) || *rest != '\0')
            return std::nullopt;
        // The sign is read apart from the digits because "-0" as an integer would lose it:
        // "-0.250000000" at 100 s gives 99750000000.
        c.value_ns = c.at_ns + (sign == '-' ? -1 : 1) * (sec * kNsPerS + nsec);
        return c;
    }
    return std::nullopt;
}

} // namespace bench
