// Times as ds3231ctl reads and writes them: seconds since the epoch (UTC),
// ISO 8601 texts in UTC or in the local zone (through the C library's zone
// rules, so TZ is respected), and the broken-down UTC fields the chip holds.
// The chip keeps the years 2000-2199 only; times outside are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ds3231ctl {

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

inline constexpr std::int64_t kSecondsPerDay = 86400;
// 2000-01-01T00:00:00Z and 2199-12-31T23:59:59Z: what the chip can hold.
inline constexpr std::int64_t kEarliestTime = days_from_civil(2000, 1, 1) * kSecondsPerDay;
inline constexpr std::int64_t kLatestTime = days_from_civil(2200, 1, 1) * kSecondsPerDay - 1;
static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(kEarliestTime == 946684800);
static_assert(days_from_civil(2100, 3, 1) - days_from_civil(2100, 2, 28) == 1); // no 29th

constexpr bool is_leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
    constexpr unsigned lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap_year(y) ? 29 : lengths[m - 1];
}

// A UTC date and time as the chip's registers hold it; weekday 1-7 with
// Monday = 1.
struct CivilTime {
    int year = 2000;
    int month = 1;
    int day = 1;
    int weekday = 6;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

CivilTime civil_from_seconds(std::int64_t seconds);
// Seconds since the epoch of a UTC date and time (the weekday is ignored).
std::int64_t seconds_from_civil(const CivilTime &t);
// 1-7, Monday = 1.
int weekday_of(std::int64_t seconds);

enum class Zone { utc, local };

struct TimeParse {
    bool ok = false;
    std::int64_t seconds = 0;
    const char *reason = ""; // why the text was refused
};

// Reads `@SECONDS` or ISO 8601 `YYYY-MM-DD[T| ]HH:MM[:SS]` with an optional
// zone: `Z`, `+HH`, `+HH:MM` or `+HHMM` (or `-`). Without a zone the time is
// UTC, or local time when `zone` is Zone::local. Refuses dates that do not
// exist, fractions of a second and anything outside 2000-2199 (UTC).
TimeParse parse_time(std::string_view text, Zone zone);

// `2026-12-22T05:41:07Z`, or with Zone::local the local time with its offset
// `2026-12-22T06:41:07+01:00`. Writes at most `size` - 1 characters and a
// terminating NUL; returns the length (0 when it did not fit).
inline constexpr std::size_t kTimeTextSize = 32;
std::size_t format_time(std::int64_t seconds, Zone zone, char *out, std::size_t size);

} // namespace ds3231ctl
