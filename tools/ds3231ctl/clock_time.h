// Times as ds3231ctl reads and writes them: seconds since the epoch (UTC),
// ISO 8601 texts in UTC or in the local zone (through the C library's zone
// rules, so TZ is respected), and the broken-down UTC fields the chip holds.
// The chip keeps the years 2000-2199 only; times outside are refused.
#pragma once

#include "ds3231_calendar.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ds3231ctl {

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar
// (the chip library's calendar, ds3231_calendar.h).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    return ds3231_days_from_civil(y, static_cast<int>(m), static_cast<int>(d));
}

inline constexpr std::int64_t kSecondsPerDay = 86400;
// 2000-01-01T00:00:00Z and 2199-12-31T23:59:59Z: what the chip can hold.
inline constexpr std::int64_t kEarliestTime = days_from_civil(2000, 1, 1) * kSecondsPerDay;
inline constexpr std::int64_t kLatestTime = days_from_civil(2200, 1, 1) * kSecondsPerDay - 1;
static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(kEarliestTime == 946684800);
static_assert(days_from_civil(2100, 3, 1) - days_from_civil(2100, 2, 28) == 1); // no 29th

constexpr bool is_leap_year(std::int64_t y) { return ds3231_is_leap_year(y) != 0; }
// 28-31; 0 for a month outside 1-12.
constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
    return static_cast<unsigned>(ds3231_days_in_month(y, static_cast<int>(m)));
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

// The date and time of a struct tm or the kernel's struct rtc_time (years
// since 1900, months from 0) into c; its weekday is left as it is.
template <class BrokenDownTime> void set_civil(CivilTime &c, const BrokenDownTime &t) {
    c.year = t.tm_year + 1900;
    c.month = t.tm_mon + 1;
    c.day = t.tm_mday;
    c.hour = t.tm_hour;
    c.minute = t.tm_min;
    c.second = t.tm_sec;
}
// Seconds since the epoch of a UTC date and time (the weekday is ignored).
std::int64_t seconds_from_civil(const CivilTime &t);
// 1-7, Monday = 1.
int weekday_of(std::int64_t seconds);

enum class Zone { utc, local };

struct TimeParse {
    bool ok = false;
    std::int64_t seconds = 0;
    const char *reason = ""; // why the text was refused
    // A local time the clocks skip or pass twice: the offsets (seconds east
    // of UTC) before and after the change, which the text may give.
    bool offset_needed = false;
    std::array<int, 2> offsets{};
};

// The UTC moments whose local time (TZ) is `wall`: one, none where the
// clocks skip that time (a change to summer time) or two where they pass
// it twice, earlier first. `offsets` are the offsets in effect before and
// after the change near it (equal where there is none).
struct LocalMoments {
    int count = 0;
    std::array<std::int64_t, 2> seconds{};
    std::array<int, 2> offsets{};
};
LocalMoments local_moments(const CivilTime &wall);
// The local zone's offset at a moment, in seconds east of UTC.
int local_offset(std::int64_t seconds);

// An offset from UTC: `Z`, `+HH`, `+HH:MM` or `+HHMM` (or `-`), in seconds
// east; null when read, else why it was refused.
const char *parse_offset(std::string_view text, int &offset);
// `+01:00`, `-05:30`: at least 7 bytes.
void format_offset(int offset, char *out, std::size_t size);

// Reads `@SECONDS` or ISO 8601 `YYYY-MM-DD[T| ]HH:MM[:SS]` with an optional
// zone: `Z`, `+HH`, `+HH:MM` or `+HHMM` (or `-`). Without a zone the time is
// UTC, or local time when `zone` is Zone::local. Refuses dates that do not
// exist, fractions of a second, anything outside 2000-2199 (UTC), and a
// local time without a zone that the clocks skip or pass twice.
TimeParse parse_time(std::string_view text, Zone zone);

// `2026-12-22T05:41:07Z`, or with Zone::local the local time with its offset
// `2026-12-22T06:41:07+01:00`. Writes at most `size` - 1 characters and a
// terminating NUL; returns the length (0 when it did not fit).
inline constexpr std::size_t kTimeTextSize = 32;
std::size_t format_time(std::int64_t seconds, Zone zone, char *out, std::size_t size);

} // namespace ds3231ctl
