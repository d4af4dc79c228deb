// The alarm SPEC of ds3231ctl's command line: when alarm 1 or 2 of the chip
// fires, in words, one for each match mode of the chip.
//
//   every-second                 alarm 1 only
//   every-minute [SS]            alarm 1: when the seconds are SS (default 00);
//                                alarm 2: at second 00 of every minute (no SS)
//   hourly MM[:SS]               minutes (and seconds) match
//   daily HH:MM[:SS]             hours, minutes (and seconds) match
//   weekly D HH:MM[:SS]          weekday D (1-7, Monday = 1) and the time
//   monthly D HH:MM[:SS]         day of the month D (1-31) and the time
//
// Seconds are alarm 1's only: alarm 2 matches at second 00.
#pragma once

#include "clock_time.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ds3231ctl {

enum class AlarmMode { every_second, every_minute, hourly, daily, weekly, monthly };

struct AlarmSchedule {
    int alarm = 1; // 1 or 2
    AlarmMode mode = AlarmMode::every_second;
    int day = 1; // weekday 1-7 (weekly) or date 1-31 (monthly)
    int hour = 0;
    int minute = 0;
    int second = 0; // always 0 for alarm 2

    friend bool operator==(const AlarmSchedule &, const AlarmSchedule &) = default;
};

struct AlarmParse {
    bool ok = false;
    AlarmSchedule schedule;
    const char *reason = ""; // why the text was refused
};

// Reads a SPEC for alarm 1 or 2: words separated by blanks, as above.
AlarmParse parse_alarm_schedule(int alarm, std::string_view text);

// The SPEC's text in the form parse_alarm_schedule reads back to the same value:
// alarm 1 always with its seconds (`daily 07:30:00`), alarm 2 without
// (`daily 07:30`). Returns the length, 0 when it did not fit `size`.
inline constexpr std::size_t kAlarmTextSize = 32;
std::size_t format_alarm_schedule(const AlarmSchedule &schedule, char *out, std::size_t size);

// The SPEC `wall`, read as a time `offset` seconds east of UTC, in the
// chip's time (UTC): the time of day moved, a weekly alarm's weekday with
// it; every-second and every-minute unchanged. Refuses a monthly alarm
// whose date the offset moves (months of different lengths do not keep it)
// and an offset that is not whole minutes.
AlarmParse alarm_at_offset(const AlarmSchedule &wall, int offset);

// Seconds from `now` (as the chip reads, with its weekday) to the next time
// after it at which the alarm matches, 1 or more; 0 when it never matches
// (a monthly day that no month has).
std::int64_t seconds_to_alarm(const AlarmSchedule &schedule, const CivilTime &now);

} // namespace ds3231ctl
