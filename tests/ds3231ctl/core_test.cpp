// ds3231ctl's pure parts: time texts and alarm SPECs (the command line,
// the JSON record, the failure texts and the drift have files of their own).
#include "alarm_schedule.h"
#include "clock_time.h"

#include "zone_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

using namespace ds3231ctl;
using namespace ds3231ctl_test;

// The reference moment of these tests, a Tuesday. Rows spell it with other offsets too: 06:41:07
// at +01:00 and 00:41:07 at -05 are both this second.
constexpr std::int64_t t_2026_12_22_054107 = 1797918067;

// Formats into a buffer of kTimeTextSize and fails the calling test when the length comes back as
// 0. It uses EXPECT because gtest's ASSERT macros return without a value and so don't compile in a
// function that returns a string.
std::string formatted(std::int64_t s, Zone z) {
    char text[kTimeTextSize];
    EXPECT_GT(format_time(s, z, text, sizeof text), 0U);
    return text;
}

// The zone is set for the whole test because the rows read with Zone::local depend on it. The rows
// with Zone::utc must give the same result whatever the local zone is.
TEST(TimeText, AcceptedForms) {
    const ZoneGuard tz(central_europe);
    struct Case {
        const char *text;
        Zone zone;
        std::int64_t seconds;
    };
    // An offset is subtracted to reach UTC: 06:41:07+01:00 less 3600 s is 05:41:07. The range is
    // judged after that step, so 19:00 on the last day of 1999 at -05:00 is taken as the first
    // second of 2000. Left-out seconds count as 0, hence the 7 less than the reference moment. The
    // end of 2199 needs more than 32 bits.
    const Case cases[] = {
        {"2026-12-22T05:41:07Z", Zone::utc, t_2026_12_22_054107},
        {"2026-12-22t05:41:07z", Zone::utc, t_2026_12_22_054107},
        {"2026-12-22T06:41:07+01:00", Zone::utc, t_2026_12_22_054107},
        {"2026-12-22T06:41:07+0100", Zone::utc, t_2026_12_22_054107},
        {"2026-12-22T00:41:07-05", Zone::utc, t_2026_12_22_054107},
        {"2026-12-22 05:41:07", Zone::utc, t_2026_12_22_054107},    // no zone: UTC
        {"2026-12-22T06:41:07", Zone::local, t_2026_12_22_054107},  // no zone, --local
        {"2026-12-22T05:41:07Z", Zone::local, t_2026_12_22_054107}, // a zone wins
        {"2026-07-01T14:00:00", Zone::local, 1782907200},           // summer time
        {"2026-12-22T05:41Z", Zone::utc, t_2026_12_22_054107 - 7},  // no seconds
        {"@1797918067", Zone::utc, t_2026_12_22_054107},
        {"2000-01-01T00:00:00Z", Zone::utc, 946684800},
        {"2199-12-31T23:59:59Z", Zone::utc, 7258118399},
        {"1999-12-31T19:00:00-05:00", Zone::utc, 946684800}, // in range once in UTC
        {"2100-02-28T23:59:59Z", Zone::utc, 4107542399},
        {"2024-02-29T12:00:00Z", Zone::utc, 1709208000},
    };
    for (const Case &c : cases) {
        const TimeParse p = parse_time(c.text, c.zone);
        EXPECT_TRUE(p.ok) << c.text << ": " << p.reason;
        EXPECT_EQ(p.seconds, c.seconds) << c.text;
    }
}

// Each row names a piece of the expected reason, so a text refused by the wrong check fails the
// test as well.
TEST(TimeText, RefusedWithReason) {
    struct Case {
        const char *text;
        const char *reason;
    };
    // The range rows sit just outside the limits: 946684799 is one second before 2000, and 23:30
    // at -01:00 on the last day of 2199 is already 00:30 in 2200 in UTC. The number of 23 digits
    // doesn't fit in 64 bits and must still be reported as out of range, not wrap round to a valid
    // time. 2100 is divisible by 100 but not by 400, so it has no 29 February.
    const Case cases[] = {
        {"1999-12-31T23:59:59Z", "2000-2199"},
        {"2200-01-01T00:00:00Z", "2000-2199"},
        {"2199-12-31T23:30:00-01:00", "2000-2199"},
        {"@946684799", "2000-2199"},
        {"@99999999999999999999999", "2000-2199"},
        {"@", "digits"},
        {"@12x", "digits"},
        {"@-5", "digits"},
        {"2100-02-29T00:00:00Z", "no such day"},
        {"2026-04-31T00:00:00Z", "no such day"},
        {"2026-13-01T00:00:00Z", "month"},
        {"2026-00-01T00:00:00Z", "month"},
        {"2026-12-22T24:00:00Z", "time of day"},
        {"2026-12-22T05:60:00Z", "time of day"},
        {"2026-12-22T05:41:60Z", "time of day"},
        {"2026-12-22T05:41:07.5Z", "whole seconds"},
        {"2026-12-22", "'T'"},
        {"2026-12-22T5:41:07Z", "HH:MM"},
        {"2026-12-22T05:41:7Z", "seconds"},
        {"2026-12-22T05:41:07+25:00", "offset"},
        {"2026-12-22T05:41:07+01:60", "offset"},
        {"2026-12-22T05:41:07+1", "offset"},
        {"2026-12-22T05:41:07Z junk", "unexpected"},
        {"tomorrow", "ISO 8601"},
        {"", "ISO 8601"},
    };
    for (const Case &c : cases) {
        const TimeParse p = parse_time(c.text, Zone::utc);
        EXPECT_FALSE(p.ok) << c.text;
        EXPECT_NE(std::string(p.reason).find(c.reason), std::string::npos)
            << c.text << ": " << p.reason;
    }
}

// Local times at Central Europe's changes (2026-03-29 02:00 CET -> 03:00
// CEST, 2026-10-25 03:00 CEST -> 02:00 CET): those the clocks skip or pass
// twice are refused with the offsets of both sides, unless the text gives
// its offset; those on either side are taken.
TEST(TimeText, LocalTimesAtAChangeOfOffset) {
    const ZoneGuard tz(central_europe);
    struct Case {
        const char *text;
        bool ok;
        std::int64_t seconds;       // when ok
        std::array<int, 2> offsets; // when refused
    };
    const std::int64_t spring = 1774746000; // 2026-03-29T01:00:00Z
    const std::int64_t autumn = 1792890000; // 2026-10-25T01:00:00Z
    // Worked from the two changes: 01:59:59 CET in March is 00:59:59Z, spring - 1, and 03:00 CEST
    // is 01:00Z, spring itself. In October 01:59:59 CEST is 23:59:59Z of the day before, autumn -
    // 3601, while 03:00 CET is 02:00Z, autumn + 3600. The start of the skipped or repeated hour
    // belongs to it and is refused; its end, 03:00, is taken.
    const Case cases[] = {
        {"2026-03-29T02:30:00", false, 0, {3600, 7200}},
        {"2026-03-29T02:00", false, 0, {3600, 7200}},
        {"2026-03-29T01:59:59", true, spring - 1, {}},
        {"2026-03-29T03:00:00", true, spring, {}},
        {"2026-03-29T02:30:00+01:00", true, spring + 1800, {}},
        {"2026-10-25T02:30:00", false, 0, {7200, 3600}},
        {"2026-10-25T02:00:00", false, 0, {7200, 3600}},
        {"2026-10-25T01:59:59", true, autumn - 3601, {}},
        {"2026-10-25T03:00:00", true, autumn + 3600, {}},
        {"2026-10-25T02:30:00+02:00", true, autumn - 1800, {}},
        {"2026-10-25T02:30:00+01:00", true, autumn + 1800, {}},
    };
    for (const Case &c : cases) {
        const TimeParse p = parse_time(c.text, Zone::local);
        // ASSERT, because the checks below read different fields for a time taken and a time
        // refused.
        ASSERT_EQ(p.ok, c.ok) << c.text << ": " << p.reason;
        if (c.ok) {
            EXPECT_EQ(p.seconds, c.seconds) << c.text;
            continue;
        }
        EXPECT_TRUE(p.offset_needed) << c.text;
        EXPECT_EQ(p.offsets, c.offsets) << c.text;
        // The order of the offsets tells the two refusals apart. Rising from 3600 to 7200 means
        // the clocks jumped ahead and the time was skipped; falling from 7200 to 3600 means they
        // went back and it came twice.
        EXPECT_NE(std::string(p.reason).find(c.seconds == 0 && c.offsets[0] < c.offsets[1]
                                                 ? "does not exist"
                                                 : "occurs twice"),
                  std::string::npos)
            << c.text << ": " << p.reason;
    }
    // The two moments of a time passed twice, earlier first.
    CivilTime twice;
    twice.year = 2026;
    twice.month = 10;
    twice.day = 25;
    twice.hour = 2;
    twice.minute = 30;
    // Asks for the moments directly, without the text parser. 02:30 CEST is 00:30Z, autumn - 1800,
    // and 02:30 CET is 01:30Z, autumn + 1800, an hour later.
    const LocalMoments m = local_moments(twice);
    // The count is settled before the two entries are read.
    ASSERT_EQ(m.count, 2);
    EXPECT_EQ(m.seconds[0], autumn - 1800);
    EXPECT_EQ(m.seconds[1], autumn + 1800);
}

TEST(TimeText, FormatsUtcAndLocalOffsets) {
    EXPECT_EQ(formatted(t_2026_12_22_054107, Zone::utc), "2026-12-22T05:41:07Z");
    struct Case {
        const char *tz;
        std::int64_t seconds;
        const char *text;
    };
    // POSIX zone strings count hours west of Greenwich as positive, so IST-5:30 prints as +05:30
    // and EST5EDT in winter as -05:00. Local time prints a numeric offset even when it is zero; Z
    // stands for UTC output. An offset of 30 seconds can't be written as hours and minutes, so
    // that row falls back to UTC.
    const Case cases[] = {
        {central_europe, t_2026_12_22_054107, "2026-12-22T06:41:07+01:00"},
        {central_europe, 1782907200, "2026-07-01T14:00:00+02:00"},
        {"EST5EDT,M3.2.0,M11.1.0", t_2026_12_22_054107, "2026-12-22T00:41:07-05:00"},
        {"IST-5:30", t_2026_12_22_054107, "2026-12-22T11:11:07+05:30"},
        {"UTC0", 946684800, "2000-01-01T00:00:00+00:00"},
        {"ODD-0:00:30", t_2026_12_22_054107, "2026-12-22T05:41:07Z"}, // no ISO form: UTC
    };
    for (const Case &c : cases) {
        // Made inside the loop so that each row is formatted under its own zone.
        const ZoneGuard tz(c.tz);
        EXPECT_EQ(formatted(c.seconds, Zone::local), c.text) << c.tz;
    }
    // The UTC text has 20 characters and a terminator, so 10 bytes are too few. The call must then
    // return 0 and leave an empty string, not a cut-off time.
    char small[10];
    EXPECT_EQ(format_time(t_2026_12_22_054107, Zone::utc, small, sizeof small), 0U);
    EXPECT_STREQ(small, "");
}

// Across the whole range: the fields agree with the C library's gmtime, and
// what is printed reads back to the same second in both zones.
TEST(TimeText, CivilFieldsAndRoundTripOverTheRange) {
    const ZoneGuard tz("EST5EDT,M3.2.0,M11.1.0");
    // The step is 1123194 s, 13 days less 6 s. From midnight on 1 January 2000 the next moment is
    // 23:59:54 on 13 January, so the weekday and the time of day both shift as the loop crosses
    // the range in some 5600 steps.
    for (std::int64_t s = kEarliestTime; s <= kLatestTime; s += 86399 * 13 + 7) {
        const CivilTime c = civil_from_seconds(s);
        const auto t = static_cast<std::time_t>(s);
        std::tm tm{};
        ASSERT_NE(gmtime_r(&t, &tm), nullptr);
        // The C library counts years from 1900 and months from 0, while CivilTime holds both as
        // written.
        ASSERT_EQ(c.year, tm.tm_year + 1900) << s;
        ASSERT_EQ(c.month, tm.tm_mon + 1) << s;
        ASSERT_EQ(c.day, tm.tm_mday) << s;
        // tm_wday has Sunday as 0; CivilTime numbers the days from Monday as 1 to Sunday as 7.
        ASSERT_EQ(c.weekday, tm.tm_wday == 0 ? 7 : tm.tm_wday) << s;
        ASSERT_EQ(c.hour * 3600 + c.minute * 60 + c.second,
                  tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec)
            << s;
        // seconds_from_civil must undo civil_from_seconds exactly.
        ASSERT_EQ(seconds_from_civil(c), s);
        for (const Zone z : {Zone::utc, Zone::local}) {
            const std::string text = formatted(s, z);
            // Local texts are read with Zone::utc as well: the printed offset decides, so even a
            // time in the repeated autumn hour leads back to one second.
            const TimeParse p = parse_time(text, Zone::utc);
            ASSERT_TRUE(p.ok) << text << ": " << p.reason;
            ASSERT_EQ(p.seconds, s) << text;
        }
    }
    EXPECT_EQ(civil_from_seconds(t_2026_12_22_054107).weekday, 2); // a Tuesday
    EXPECT_EQ(civil_from_seconds(kEarliestTime).weekday, 6);       // a Saturday
}

TEST(AlarmScheduleText, AcceptedAndPrintedBack) {
    struct Case {
        int alarm;
        const char *text;
        AlarmMode mode;
        int day, hour, minute, second;
        const char *printed;
    };
    // Fields that a mode doesn't use are expected as day 1 and zeros, since the comparison covers
    // the whole schedule. Printing normalizes: alarm 1 shows seconds, as in "hourly 30:00", and
    // alarm 2 has none, so it prints "hourly 30". Extra blanks and tabs are dropped and a
    // one-digit hour gains its zero.
    const Case cases[] = {
        {1, "every-second", AlarmMode::every_second, 1, 0, 0, 0, "every-second"},
        {1, "every-minute", AlarmMode::every_minute, 1, 0, 0, 0, "every-minute 00"},
        {1, "every-minute 5", AlarmMode::every_minute, 1, 0, 0, 5, "every-minute 05"},
        {2, "every-minute", AlarmMode::every_minute, 1, 0, 0, 0, "every-minute"},
        {1, "hourly 30", AlarmMode::hourly, 1, 0, 30, 0, "hourly 30:00"},
        {1, "hourly 30:15", AlarmMode::hourly, 1, 0, 30, 15, "hourly 30:15"},
        {2, "hourly 30", AlarmMode::hourly, 1, 0, 30, 0, "hourly 30"},
        {1, "daily 07:30", AlarmMode::daily, 1, 7, 30, 0, "daily 07:30:00"},
        {2, "daily 7:30", AlarmMode::daily, 1, 7, 30, 0, "daily 07:30"},
        {1, "weekly 1 07:30:05", AlarmMode::weekly, 1, 7, 30, 5, "weekly 1 07:30:05"},
        {2, "weekly 7 23:59", AlarmMode::weekly, 7, 23, 59, 0, "weekly 7 23:59"},
        {1, "monthly 31 00:00:00", AlarmMode::monthly, 31, 0, 0, 0, "monthly 31 00:00:00"},
        {2, "  monthly\t 1   12:00 ", AlarmMode::monthly, 1, 12, 0, 0, "monthly 1 12:00"},
    };
    for (const Case &c : cases) {
        const AlarmParse p = parse_alarm_schedule(c.alarm, c.text);
        ASSERT_TRUE(p.ok) << c.text << ": " << p.reason;
        const AlarmSchedule want{c.alarm, c.mode, c.day, c.hour, c.minute, c.second};
        EXPECT_EQ(p.schedule, want) << c.text;
        char text[kAlarmTextSize];
        ASSERT_GT(format_alarm_schedule(p.schedule, text, sizeof text), 0U);
        EXPECT_STREQ(text, c.printed);
        // Read back with the same alarm number, because the text alone doesn't carry it and alarm
        // 2 refuses seconds.
        const AlarmParse again = parse_alarm_schedule(c.alarm, text);
        ASSERT_TRUE(again.ok) << text;
        EXPECT_EQ(again.schedule, p.schedule) << text;
    }
}

TEST(AlarmScheduleText, RefusedWithReason) {
    struct Case {
        int alarm;
        const char *text;
        const char *reason;
    };
    // Times with seconds are refused for alarm 2 even when they are zero, as in "daily 07:30:00".
    // Number rows lie one past a limit: weekday 0 and 8, day 0 and 32, hour 24, minute and second
    // 60. Five words are reported as too many although the first is unknown too, and alarm 3 is
    // refused with a SPEC that is well formed.
    const Case cases[] = {
        {2, "every-second", "alarm 1's only"},
        {2, "every-minute 05", "no seconds"},
        {2, "daily 07:30:00", "no seconds"},
        {2, "hourly 30:15", "no seconds"},
        {2, "weekly 3 07:30:10", "no seconds"},
        {1, "every-second 5", "no value"},
        {1, "every-minute 60", "second"},
        {1, "every-minute 5 6", "at most"},
        {1, "weekly 0 07:00", "weekday"},
        {1, "weekly 8 07:00", "weekday"},
        {1, "weekly 07:00", "weekly takes"},
        {1, "monthly 32 07:00", "day of the month"},
        {1, "monthly 0 07:00", "day of the month"},
        {1, "daily 24:00", "hour"},
        {1, "daily 07:60", "minute"},
        {1, "daily 07:30:60", "second"},
        {1, "daily 07", "HH:MM"},
        {1, "daily 07:30:00:00", "HH:MM"},
        {1, "daily 7:3x", "minute"},
        {1, "daily", "daily takes"},
        {1, "hourly", "hourly takes"},
        {1, "hourly 60", "minute"},
        {1, "hourly 05:", "second"},
        {1, "yearly 1 07:00", "unknown SPEC"},
        {1, "", "expected a SPEC"},
        {1, "a b c d e", "too many"},
        {3, "daily 07:00", "alarms 1 and 2"},
    };
    for (const Case &c : cases) {
        const AlarmParse p = parse_alarm_schedule(c.alarm, c.text);
        EXPECT_FALSE(p.ok) << c.text;
        EXPECT_NE(std::string(p.reason).find(c.reason), std::string::npos)
            << c.alarm << " '" << c.text << "': " << p.reason;
    }
}

TEST(AlarmScheduleText, SecondsToTheNextMatch) {
    // Turns an ISO text into the civil fields that seconds_to_alarm takes, weekday included.
    const auto at = [](const char *iso) {
        const TimeParse p = parse_time(iso, Zone::utc);
        EXPECT_TRUE(p.ok) << iso;
        return civil_from_seconds(p.seconds);
    };
    struct Case {
        int alarm;
        const char *schedule;
        const char *now;
        std::int64_t seconds;
    };
    // A match at the present second doesn't count: "hourly 30:00" at 12:30:00 gives 3600, not 0.
    // The weekly row is 7 s past its minute on a Tuesday, so it waits a week less 7 s. From 31
    // January 2027 the next 31st is in March, as February has none: 28 + 31 = 59 days, less the
    // second already gone. The last row's match falls in 2200, beyond the range of the time texts,
    // and is still counted.
    const Case cases[] = {
        {1, "every-second", "2026-12-22T05:41:07Z", 1},
        {1, "every-minute 00", "2026-12-22T05:41:59Z", 1},
        {1, "every-minute 00", "2026-12-22T05:41:00Z", 60},
        {1, "every-minute 30", "2026-12-22T05:41:45Z", 45},
        {2, "every-minute", "2026-12-22T12:00:30Z", 30},
        {1, "hourly 30:00", "2026-12-22T12:29:59Z", 1},
        {1, "hourly 30:00", "2026-12-22T12:30:00Z", 3600},
        {2, "daily 07:30", "2026-12-22T07:30:00Z", 86400},
        {2, "daily 07:30", "2026-12-22T07:29:00Z", 60},
        {1, "daily 00:00:00", "2026-12-22T23:59:59Z", 1},
        {1, "weekly 1 00:00:00", "2026-12-27T23:59:59Z", 1},          // Sunday to Monday
        {2, "weekly 2 05:41", "2026-12-22T05:41:07Z", 7 * 86400 - 7}, // a week on
        {1, "monthly 31 00:00:00", "2027-01-31T00:00:01Z", 59 * 86400 - 1},
        {2, "monthly 1 00:00", "2199-12-31T23:59:00Z", 60},
    };
    for (const Case &c : cases) {
        const AlarmParse p = parse_alarm_schedule(c.alarm, c.schedule);
        ASSERT_TRUE(p.ok) << c.schedule;
        EXPECT_EQ(seconds_to_alarm(p.schedule, at(c.now)), c.seconds)
            << c.schedule << " at " << c.now;
    }
}

} // namespace
