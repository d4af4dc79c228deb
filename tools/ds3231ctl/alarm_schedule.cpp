/*
 * Turns the words of an alarm SPEC into an AlarmSchedule and back, moves a schedule from local
 * time to the chip's UTC, and works out how long it is until the alarm next matches. Parsing
 * splits the text into words, picks the mode by the first and reads the rest into the schedule;
 * the first check that fails ends it with a reason. Parsing and printing share one table of names,
 * which keeps the two in step. Nothing is remembered between calls, and ok has to be checked
 * before a parsed or moved schedule is used.
 */
#include "alarm_schedule.h"

#include <array>
#include <cstdio>

namespace ds3231ctl {

namespace {

struct ModeName {
    AlarmMode mode;
    std::string_view name;
};
// Read both ways: the parser finds a mode by its name, the printer a name by its mode. A new mode
// needs a row here and a case in each switch over AlarmMode below.
constexpr std::array<ModeName, 6> kModeNames{{
    {AlarmMode::every_second, "every-second"},
    {AlarmMode::every_minute, "every-minute"},
    {AlarmMode::hourly, "hourly"},
    {AlarmMode::daily, "daily"},
    {AlarmMode::weekly, "weekly"},
    {AlarmMode::monthly, "monthly"},
}};

constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Splits text into at most `max` words; false when there are more.
template <std::size_t max>
bool split_words(std::string_view text, std::array<std::string_view, max> &words,
                 std::size_t &count) {
    // The words become views into text, so they are good only as long as the caller's buffer.
    count = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_blank(text[i]))
            ++i;
        if (i == text.size())
            break;
        std::size_t j = i;
        while (j < text.size() && !is_blank(text[j]))
            ++j;
        // Checked once a further word has begun, so blanks after the last allowed word do no harm.
        if (count == max)
            return false;
        words[count++] = text.substr(i, j - i);
        i = j;
    }
    return true;
}

// One or two decimal digits, at most `hi`.
bool number(std::string_view text, int hi, int &value) {
    if (text.empty() || text.size() > 2)
        return false;
    // Two digits keep v at 99 or less, so it cannot overflow. A sign is refused as a non-digit,
    // and value is written after the last check, so a failed call leaves the field as it was.
    int v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    if (v > hi)
        return false;
    value = v;
    return true;
}

// Up to three fields separated by ':' into parts; returns how many.
std::size_t fields(std::string_view text, std::array<std::string_view, 3> &parts) {
    std::size_t n = 0;
    while (n < parts.size()) {
        const std::size_t colon = text.find(':');
        // With no colon left, substr takes the whole rest. "07:30" gives two parts; "07:" gives
        // two as well, the second empty, which number() then refuses.
        parts[n++] = text.substr(0, colon);
        if (colon == std::string_view::npos)
            return n;
        text.remove_prefix(colon + 1);
    }
    // Reached when a colon follows the third part: "1:2:3:4" gives 4, more than parse_clock
    // accepts in either form.
    return parts.size() + 1; // too many
}

// The reason is kept as a bare pointer, so it must outlive the result; the callers here pass
// string literals. The schedule goes back with its defaults, so nothing half-read gets out.
AlarmParse refuse(const char *reason) {
    AlarmParse r;
    r.reason = reason;
    return r;
}

// [HH:]MM[:SS] into `schedule`; `with_hour` says whether HH is expected.
const char *parse_clock(std::string_view text, bool with_hour, AlarmSchedule &schedule) {
    std::array<std::string_view, 3> parts{};
    const std::size_t n = fields(text, parts);
    // The fields that must be there; one more is the optional seconds. "15:30" is thus 15 minutes
    // 30 seconds for hourly, but 15 hours 30 minutes for daily.
    const std::size_t need = with_hour ? 2 : 1;
    if (n < need || n > need + 1)
        return with_hour ? "expected the time as HH:MM or HH:MM:SS" : "expected MM or MM:SS";
    std::size_t i = 0;
    if (with_hour && !number(parts[i++], 23, schedule.hour))
        return "the hour is out of range (00-23)";
    if (!number(parts[i++], 59, schedule.minute))
        return "the minute is out of range (00-59)";
    if (n == need + 1) {
        // Needs schedule.alarm set before the call. For alarm 2 even ":00" is refused; seconds
        // left out keep the schedule's default 0.
        if (schedule.alarm == 2)
            return "alarm 2 has no seconds: it matches at second 00";
        if (!number(parts[i], 59, schedule.second))
            return "the second is out of range (00-59)";
    }
    return nullptr;
}

} // namespace

AlarmParse parse_alarm_schedule(int alarm, std::string_view text) {
    if (alarm != 1 && alarm != 2)
        return refuse("the chip has alarms 1 and 2");
    // One word more than the longest SPEC has, so a single extra word reaches the mode's own
    // check, whose message says what that mode takes.
    std::array<std::string_view, 4> words{};
    std::size_t count = 0;
    if (!split_words(text, words, count))
        return refuse("too many words in the SPEC");
    if (count == 0)
        return refuse("expected a SPEC: every-second, every-minute, hourly, daily, weekly or "
                      "monthly");
    AlarmParse r;
    r.schedule.alarm = alarm;
    const ModeName *mode = nullptr;
    for (const ModeName &m : kModeNames)
        if (m.name == words[0])
            mode = &m;
    if (mode == nullptr)
        return refuse("unknown SPEC: expected every-second, every-minute, hourly, daily, weekly "
                      "or monthly");
    r.schedule.mode = mode->mode;

    const char *problem = nullptr;
    switch (mode->mode) {
    case AlarmMode::every_second:
        if (alarm == 2)
            return refuse("every-second is alarm 1's only (alarm 2 matches at second 00)");
        if (count != 1)
            return refuse("every-second takes no value");
        break;
    case AlarmMode::every_minute:
        if (count > 2)
            return refuse("every-minute takes at most the seconds SS");
        if (count == 2) {
            if (alarm == 2)
                return refuse("alarm 2 has no seconds: every-minute fires at second 00");
            if (!number(words[1], 59, r.schedule.second))
                return refuse("the second is out of range (00-59)");
        }
        break;
    case AlarmMode::hourly:
        if (count != 2)
            return refuse("hourly takes MM or MM:SS");
        problem = parse_clock(words[1], false, r.schedule);
        break;
    case AlarmMode::daily:
        if (count != 2)
            return refuse("daily takes HH:MM or HH:MM:SS");
        problem = parse_clock(words[1], true, r.schedule);
        break;
    case AlarmMode::weekly:
    case AlarmMode::monthly: {
        const bool weekly = mode->mode == AlarmMode::weekly;
        if (count != 3)
            return refuse(weekly ? "weekly takes D (1-7, Monday = 1) and HH:MM[:SS]"
                                 : "monthly takes D (1-31) and HH:MM[:SS]");
        // number() has no lower bound, so day 0 is caught here. It is in r by then, but refuse()
        // returns a fresh result without it.
        if (!number(words[1], weekly ? 7 : 31, r.schedule.day) || r.schedule.day == 0)
            return refuse(weekly ? "the weekday is out of range (1-7, Monday = 1)"
                                 : "the day of the month is out of range (1-31)");
        problem = parse_clock(words[2], true, r.schedule);
        break;
    }
    }
    if (problem != nullptr)
        return refuse(problem);
    r.ok = true;
    return r;
}

std::size_t format_alarm_schedule(const AlarmSchedule &schedule, char *out, std::size_t size) {
    std::string_view name = "?";
    for (const ModeName &m : kModeNames)
        if (m.mode == schedule.mode)
            name = m.name;
    // A string_view need not end in a NUL, so the name is printed with its length as the
    // precision.
    const int len = static_cast<int>(name.size());
    const bool secs = schedule.alarm == 1;
    // Stays -1 if the mode matches no case, which the check at the end treats as a failed print.
    int n = -1;
    switch (schedule.mode) {
    case AlarmMode::every_second:
        n = std::snprintf(out, size, "%.*s", len, name.data());
        break;
    case AlarmMode::every_minute:
        n = secs ? std::snprintf(out, size, "%.*s %02d", len, name.data(), schedule.second)
                 : std::snprintf(out, size, "%.*s", len, name.data());
        break;
    case AlarmMode::hourly:
        n = secs ? std::snprintf(out, size, "%.*s %02d:%02d", len, name.data(), schedule.minute,
                                 schedule.second)
                 : std::snprintf(out, size, "%.*s %02d", len, name.data(), schedule.minute);
        break;
    case AlarmMode::daily:
        n = secs ? std::snprintf(out, size, "%.*s %02d:%02d:%02d", len, name.data(), schedule.hour,
                                 schedule.minute, schedule.second)
                 : std::snprintf(out, size, "%.*s %02d:%02d", len, name.data(), schedule.hour,
                                 schedule.minute);
        break;
    case AlarmMode::weekly:
    case AlarmMode::monthly:
        n = secs ? std::snprintf(out, size, "%.*s %d %02d:%02d:%02d", len, name.data(),
                                 schedule.day, schedule.hour, schedule.minute, schedule.second)
                 : std::snprintf(out, size, "%.*s %d %02d:%02d", len, name.data(), schedule.day,
                                 schedule.hour, schedule.minute);
        break;
    }
    // snprintf returns the length the whole text needs, without the NUL, so n equal to size is
    // already cut short: "daily 07:30" has 11 characters and needs a size of 12. The buffer is
    // emptied so that a cut text, which could read as another time, is not used.
    if (n < 0 || static_cast<std::size_t>(n) >= size) {
        if (size > 0)
            out[0] = '\0';
        return 0;
    }
    return static_cast<std::size_t>(n);
}

AlarmParse alarm_at_offset(const AlarmSchedule &wall, int offset) {
    // Whole minutes leave the seconds alone, which matters for alarm 2, as it has none to set. The
    // test comes before the look at the mode, so it holds for every-second and every-minute too.
    if (offset % 60 != 0)
        return refuse("the chip's alarms take offsets of whole minutes");
    AlarmParse r;
    r.ok = true;
    r.schedule = wall;
    if (wall.mode == AlarmMode::every_second || wall.mode == AlarmMode::every_minute)
        return r;
    // One moment the alarm matches: 2001-01-01 was a Monday, so January's
    // day D is weekday D for D 1-7.
    CivilTime t;
    t.year = 2001;
    t.month = 1;
    // The date matters for weekly and monthly; the other modes use just the time of day, so the
    // 1st will do.
    t.day = wall.mode == AlarmMode::weekly || wall.mode == AlarmMode::monthly ? wall.day : 1;
    t.hour = wall.hour;
    t.minute = wall.minute;
    t.second = wall.second;
    const CivilTime u = civil_from_seconds(seconds_from_civil(t) - offset);
    // With an offset of 3600, "monthly 1 00:30" becomes 23:30 on the 31st of the month before, a
    // day that shorter months lack.
    if (wall.mode == AlarmMode::monthly && u.day != wall.day)
        return refuse("at that offset the time falls on another date in the chip's time (UTC), "
                      "which months of different lengths do not keep: give the monthly alarm "
                      "in UTC");
    // An hourly alarm has no hour to match, so its field keeps the value it came with. The minute
    // can still move: at offset 19800 (5 h 30 min) minute 15 becomes 45.
    if (wall.mode != AlarmMode::hourly)
        r.schedule.hour = u.hour;
    r.schedule.minute = u.minute;
    r.schedule.second = u.second;
    // "weekly 1 00:30" at offset 3600 lands on Sunday 2000-12-31 at 23:30, so the day becomes 7.
    if (wall.mode == AlarmMode::weekly)
        r.schedule.day = u.weekday;
    return r;
}

std::int64_t seconds_to_alarm(const AlarmSchedule &schedule, const CivilTime &now) {
    // The next match strictly after now, within a period of `period` seconds
    // where the alarm's moment is `target` and now is `current`.
    const auto ahead = [](std::int64_t target, std::int64_t current, std::int64_t period) {
        // The remainder of a negative difference is negative in C++, hence the added period:
        // target 30, current 45 and period 60 give -15, then 45. A difference of 0 means the alarm
        // matches right now, and the next match is a full period away.
        const std::int64_t d = ((target - current) % period + period) % period;
        return d == 0 ? period : d;
    };
    // Alarm 2 matches at second 00, so a second left in its schedule is ignored.
    const std::int64_t sec = schedule.alarm == 1 ? schedule.second : 0;
    const std::int64_t tod =
        std::int64_t{schedule.hour} * 3600 + std::int64_t{schedule.minute} * 60 + sec;
    const std::int64_t now_tod =
        std::int64_t{now.hour} * 3600 + std::int64_t{now.minute} * 60 + now.second;
    switch (schedule.mode) {
    case AlarmMode::every_second:
        return 1;
    case AlarmMode::every_minute:
        return ahead(sec, now.second, 60);
    case AlarmMode::hourly:
        return ahead(std::int64_t{schedule.minute} * 60 + sec,
                     std::int64_t{now.minute} * 60 + now.second, 3600);
    case AlarmMode::daily:
        return ahead(tod, now_tod, kSecondsPerDay);
    case AlarmMode::weekly:
        // Both moments are counted in seconds from Monday 00:00, which is why 1 is taken off the
        // weekdays.
        return ahead((schedule.day - 1) * kSecondsPerDay + tod,
                     (now.weekday - 1) * kSecondsPerDay + now_tod, 7 * kSecondsPerDay);
    case AlarmMode::monthly: {
        // The day of the month comes round at most two months on (the 31st
        // after January is in March); look a little further.
        const std::int64_t start = seconds_from_civil(now);
        const std::int64_t midnight = start - now_tod;
        for (int k = 0; k <= 62; ++k) {
            const std::int64_t day_start = midnight + k * kSecondsPerDay;
            // Months without the day are passed over because no midnight in them has that date.
            // The comparison is strict, so an alarm matching at this very second waits for the
            // next month that has the day.
            if (civil_from_seconds(day_start).day == schedule.day && day_start + tod > start)
                return day_start + tod - start;
        }
        return 0;
    }
    }
    return 0;
}

} // namespace ds3231ctl
