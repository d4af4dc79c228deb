// ds3231ctl's pure parts: time texts, alarm SPECs, the command line, the
// JSON writer and the failure texts.
#include "alarm_schedule.h"
#include "clock_time.h"
#include "command_line.h"
#include "failure_text.h"
#include "json_writer.h"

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

// Sets TZ for one test and restores it afterwards. POSIX rules, so no zone
// database is needed.
class ZoneGuard {
public:
    explicit ZoneGuard(const char *tz) {
        const char *old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ZoneGuard(const ZoneGuard &) = delete;
    ZoneGuard &operator=(const ZoneGuard &) = delete;
    ~ZoneGuard() {
        if (had_)
            ::setenv("TZ", old_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

constexpr const char *central_europe = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr std::int64_t t_2026_12_22_054107 = 1797918067;

std::string formatted(std::int64_t s, Zone z) {
    char text[kTimeTextSize];
    EXPECT_GT(format_time(s, z, text, sizeof text), 0U);
    return text;
}

TEST(TimeText, AcceptedForms) {
    const ZoneGuard tz(central_europe);
    struct Case {
        const char *text;
        Zone zone;
        std::int64_t seconds;
    };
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

TEST(TimeText, RefusedWithReason) {
    struct Case {
        const char *text;
        const char *reason;
    };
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

TEST(TimeText, FormatsUtcAndLocalOffsets) {
    EXPECT_EQ(formatted(t_2026_12_22_054107, Zone::utc), "2026-12-22T05:41:07Z");
    struct Case {
        const char *tz;
        std::int64_t seconds;
        const char *text;
    };
    const Case cases[] = {
        {central_europe, t_2026_12_22_054107, "2026-12-22T06:41:07+01:00"},
        {central_europe, 1782907200, "2026-07-01T14:00:00+02:00"},
        {"EST5EDT,M3.2.0,M11.1.0", t_2026_12_22_054107, "2026-12-22T00:41:07-05:00"},
        {"IST-5:30", t_2026_12_22_054107, "2026-12-22T11:11:07+05:30"},
        {"UTC0", 946684800, "2000-01-01T00:00:00+00:00"},
        {"ODD-0:00:30", t_2026_12_22_054107, "2026-12-22T05:41:07Z"}, // no ISO form: UTC
    };
    for (const Case &c : cases) {
        const ZoneGuard tz(c.tz);
        EXPECT_EQ(formatted(c.seconds, Zone::local), c.text) << c.tz;
    }
    char small[10];
    EXPECT_EQ(format_time(t_2026_12_22_054107, Zone::utc, small, sizeof small), 0U);
    EXPECT_STREQ(small, "");
}

// Across the whole range: the fields agree with the C library's gmtime, and
// what is printed reads back to the same second in both zones.
TEST(TimeText, CivilFieldsAndRoundTripOverTheRange) {
    const ZoneGuard tz("EST5EDT,M3.2.0,M11.1.0");
    for (std::int64_t s = kEarliestTime; s <= kLatestTime; s += 86399 * 13 + 7) {
        const CivilTime c = civil_from_seconds(s);
        const auto t = static_cast<std::time_t>(s);
        std::tm tm{};
        ASSERT_NE(gmtime_r(&t, &tm), nullptr);
        ASSERT_EQ(c.year, tm.tm_year + 1900) << s;
        ASSERT_EQ(c.month, tm.tm_mon + 1) << s;
        ASSERT_EQ(c.day, tm.tm_mday) << s;
        ASSERT_EQ(c.weekday, tm.tm_wday == 0 ? 7 : tm.tm_wday) << s;
        ASSERT_EQ(c.hour * 3600 + c.minute * 60 + c.second,
                  tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec)
            << s;
        ASSERT_EQ(seconds_from_civil(c), s);
        for (const Zone z : {Zone::utc, Zone::local}) {
            const std::string text = formatted(s, z);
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

struct Parsed {
    ParseResult result;
    Options options;
};

Parsed parse(const std::vector<const char *> &args, const char *env_device = nullptr,
             const char *env_address = nullptr) {
    std::array<const char *, 16> argv{"ds3231ctl"};
    std::copy(args.begin(), args.end(), argv.begin() + 1);
    Parsed p;
    p.result = parse_command_line(static_cast<int>(args.size() + 1), argv.data(), env_device,
                                  env_address, p.options);
    return p;
}

std::string device_of(const Options &o) {
    char path[64];
    EXPECT_GT(device_path(o, path, sizeof path), 0U);
    return path;
}

TEST(CommandLine, DefaultsAndEnvironment) {
    const Parsed none = parse({});
    ASSERT_TRUE(none.result.ok);
    EXPECT_EQ(none.options.command, Command::show);
    EXPECT_EQ(device_of(none.options), "/dev/i2c-0");
    EXPECT_EQ(none.options.address, 0x68);
    EXPECT_FALSE(none.options.json);

    struct Case {
        std::vector<const char *> args;
        const char *env_device;
        const char *env_address;
        const char *device;
        int address;
    };
    const std::vector<Case> cases = {
        {{}, "/dev/i2c-5", nullptr, "/dev/i2c-5", 0x68},
        {{}, "2", "0x57", "/dev/i2c-2", 0x57},
        {{"--device", "/dev/i2c-3"}, "/dev/i2c-5", nullptr, "/dev/i2c-3", 0x68},
        {{"--bus", "7"}, "/dev/i2c-5", "0x57", "/dev/i2c-7", 0x57},
        {{"--device=/dev/i2c-9", "--address=104"}, nullptr, "0x57", "/dev/i2c-9", 0x68},
        {{"--address", "0x6F"}, nullptr, nullptr, "/dev/i2c-0", 0x6f},
    };
    for (const Case &c : cases) {
        const Parsed p = parse(c.args, c.env_device, c.env_address);
        ASSERT_TRUE(p.result.ok) << p.result.message.data();
        EXPECT_EQ(device_of(p.options), c.device);
        EXPECT_EQ(p.options.address, c.address);
    }
}

TEST(CommandLine, CommandsAndTheirArguments) {
    const ZoneGuard tz(central_europe);
    {
        const Parsed p = parse({"status", "--json"}); // options after the command too
        ASSERT_TRUE(p.result.ok);
        EXPECT_EQ(p.options.command, Command::status);
        EXPECT_TRUE(p.options.json);
    }
    for (const auto &args : {std::vector<const char *>{"set", "2026-12-22T05:41:07Z"},
                             std::vector<const char *>{"--local", "set", "2026-12-22T06:41:07"},
                             std::vector<const char *>{"set", "2026-12-22T06:41:07", "--local"},
                             std::vector<const char *>{"set", "@1797918067"}}) {
        const Parsed p = parse(args);
        ASSERT_TRUE(p.result.ok) << p.result.message.data();
        EXPECT_EQ(p.options.command, Command::set);
        EXPECT_EQ(p.options.time, t_2026_12_22_054107);
    }
    {
        const Parsed p = parse({"aging", "-5"});
        ASSERT_TRUE(p.result.ok) << p.result.message.data();
        EXPECT_TRUE(p.options.aging_given);
        EXPECT_EQ(p.options.aging, -5);
        EXPECT_FALSE(parse({"aging"}).options.aging_given);
    }
    {
        const Parsed p = parse({"alarm", "set", "2", "weekly", "3", "07:30", "--interrupt"});
        ASSERT_TRUE(p.result.ok) << p.result.message.data();
        EXPECT_EQ(p.options.command, Command::alarm_set);
        const AlarmSchedule want{2, AlarmMode::weekly, 3, 7, 30, 0};
        EXPECT_EQ(p.options.schedule, want);
        EXPECT_TRUE(p.options.interrupt);
    }
    {
        const Parsed p = parse({"compare", "--count", "3", "--interval=0.5"});
        ASSERT_TRUE(p.result.ok) << p.result.message.data();
        EXPECT_EQ(p.options.count, 3);
        EXPECT_EQ(p.options.interval_ms, 500);
    }
    {
        const Parsed p = parse({"alarm", "wait", "1", "--timeout", "2.25"});
        ASSERT_TRUE(p.result.ok) << p.result.message.data();
        EXPECT_EQ(p.options.command, Command::alarm_wait);
        EXPECT_EQ(p.options.alarm, 1);
        EXPECT_EQ(p.options.timeout_ms, 2250);
    }
    struct Simple {
        std::vector<const char *> args;
        Command command;
    };
    const std::vector<Simple> simple = {
        {{"systohc", "--if-synced"}, Command::systohc},
        {{"hctosys"}, Command::hctosys},
        {{"temp", "--convert"}, Command::temp},
        {{"alarm", "show"}, Command::alarm_show},
        {{"alarm", "show", "2"}, Command::alarm_show},
        {{"alarm", "clear", "2"}, Command::alarm_clear},
        {{"alarm", "disable", "1"}, Command::alarm_disable},
        {{"sqw", "1hz", "--battery"}, Command::sqw},
        {{"32khz", "on"}, Command::output_32khz},
        {{"show", "-h"}, Command::help},
        {{"--version", "frobnicate"}, Command::version},
    };
    for (const Simple &s : simple) {
        const Parsed p = parse(s.args);
        ASSERT_TRUE(p.result.ok) << s.args[0] << ": " << p.result.message.data();
        EXPECT_EQ(p.options.command, s.command) << s.args[0];
    }
    EXPECT_EQ(parse({"sqw", "8192hz"}).options.square_wave, SquareWave::hz8192);
    EXPECT_TRUE(parse({"32khz", "on"}).options.on);
    EXPECT_FALSE(parse({"32khz", "off"}).options.on);
}

TEST(CommandLine, BadUsageIsRefusedWithReason) {
    struct Case {
        std::vector<const char *> args;
        const char *env_device;
        const char *env_address;
        const char *reason;
    };
    const std::vector<Case> cases = {
        {{"frobnicate"}, nullptr, nullptr, "unknown command 'frobnicate'"},
        {{"--frob"}, nullptr, nullptr, "unknown option '--frob'"},
        {{"show", "extra"}, nullptr, nullptr, "usage: ds3231ctl show"},
        {{"set"}, nullptr, nullptr, "usage: ds3231ctl set TIME"},
        {{"set", "yesterday"}, nullptr, nullptr, "bad TIME 'yesterday'"},
        {{"set", "2200-01-01T00:00:00Z"}, nullptr, nullptr, "2000-2199"},
        {{"--bus", "1", "--device", "/dev/i2c-1"}, nullptr, nullptr, "not both"},
        {{"--utc", "--local"}, nullptr, nullptr, "not both"},
        {{"--bus", "x"}, nullptr, nullptr, "bad bus number"},
        {{"--address", "0x78"}, nullptr, nullptr, "bad address"},
        {{"--address", "0x02"}, nullptr, nullptr, "bad address"},
        {{"--address", "zz"}, nullptr, nullptr, "bad address"},
        {{"--device"}, nullptr, nullptr, "needs a value"},
        {{"--device="}, nullptr, nullptr, "needs a path"},
        {{"--json=1"}, nullptr, nullptr, "takes no value"},
        {{"aging", "128"}, nullptr, nullptr, "-128 to 127"},
        {{"aging", "-129"}, nullptr, nullptr, "-128 to 127"},
        {{"aging", "1", "2"}, nullptr, nullptr, "usage: ds3231ctl aging"},
        {{"temp", "--if-synced"}, nullptr, nullptr, "--if-synced belongs to the command systohc"},
        {{"show", "--convert"}, nullptr, nullptr, "--convert belongs to the command temp"},
        {{"status", "--count", "3"}, nullptr, nullptr, "--count belongs"},
        {{"alarm"}, nullptr, nullptr, "usage: ds3231ctl alarm"},
        {{"alarm", "set", "3", "daily", "07:00"}, nullptr, nullptr, "alarms 1 and 2"},
        {{"alarm", "set", "2", "daily", "07:00:05"}, nullptr, nullptr, "no seconds"},
        {{"alarm", "set", "1"}, nullptr, nullptr, "usage: ds3231ctl alarm set"},
        {{"alarm", "clear"}, nullptr, nullptr, "usage: ds3231ctl alarm clear N"},
        {{"alarm", "wait", "1", "--timeout", "-1"}, nullptr, nullptr, "bad timeout"},
        {{"compare", "--count", "0"}, nullptr, nullptr, "bad count"},
        {{"compare", "--interval", "1."}, nullptr, nullptr, "bad interval"},
        {{"sqw", "2hz"}, nullptr, nullptr, "bad square wave"},
        {{"sqw", "off", "--battery"}, nullptr, nullptr, "give a rate"},
        {{"32khz", "maybe"}, nullptr, nullptr, "on or off"},
        {{}, nullptr, "bogus", "DS3231CTL_ADDRESS"},
        {{}, "", nullptr, "DS3231CTL_DEVICE"},
    };
    for (const Case &c : cases) {
        const Parsed p = parse(c.args, c.env_device, c.env_address);
        EXPECT_FALSE(p.result.ok) << c.reason;
        EXPECT_NE(std::string(p.result.message.data()).find(c.reason), std::string::npos)
            << "wanted '" << c.reason << "', got '" << p.result.message.data() << "'";
    }
}

TEST(CommandLine, HelpNamesEveryCommand) {
    const std::string help = usage_text();
    for (const char *cmd : {"show",
                            "set TIME",
                            "systohc",
                            "--if-synced",
                            "hctosys",
                            "compare",
                            "--count N",
                            "--interval S",
                            "status",
                            "temp [--convert]",
                            "alarm show",
                            "alarm set N SPEC",
                            "alarm clear N",
                            "alarm disable N",
                            "alarm wait N",
                            "--timeout S",
                            "aging [N]",
                            "sqw off|1hz",
                            "--battery",
                            "32khz on|off",
                            "every-second",
                            "every-minute [SS]",
                            "hourly MM[:SS]",
                            "daily HH:MM[:SS]",
                            "weekly D HH:MM[:SS]",
                            "monthly D HH:MM[:SS]",
                            "--device PATH",
                            "--bus N",
                            "--address ADDR",
                            "--json",
                            "--utc",
                            "--local",
                            "--force",
                            "--help",
                            "--version",
                            "DS3231CTL_DEVICE",
                            "DS3231CTL_ADDRESS"})
        EXPECT_NE(help.find(cmd), std::string::npos) << cmd;
}

TEST(JsonText, NestedEscapedAndBounded) {
    JsonWriter j;
    j.string("time", "2026-12-22T05:41:07Z");
    j.boolean("lost_power", false);
    j.integer("aging", -5);
    j.number("temperature", -0.25, 2);
    j.begin_object("alarm1");
    j.boolean("fired", true);
    j.string("spec", "daily 07:30:00");
    j.end_object();
    j.string("error", "a \"quoted\" \\ path\n");
    j.null("none");
    EXPECT_EQ(j.finish(), "{\"time\": \"2026-12-22T05:41:07Z\", \"lost_power\": false, "
                          "\"aging\": -5, \"temperature\": -0.25, \"alarm1\": {\"fired\": true, "
                          "\"spec\": \"daily 07:30:00\"}, \"error\": \"a \\\"quoted\\\" \\\\ "
                          "path\\u000a\", \"none\": null}\n");

    JsonWriter big;
    const std::string long_text(5000, 'x');
    big.string("k", long_text);
    EXPECT_FALSE(big.ok());
    EXPECT_TRUE(big.finish().empty());
}

TEST(FailureText, NamesDeviceAddressErrnoAndFix) {
    struct Case {
        Stage stage;
        int err;
        const char *device;
        const char *hint;
    };
    const Case cases[] = {
        {Stage::open, ENOENT, "/dev/i2c-0", "modprobe i2c-dev"},
        {Stage::open, ENOENT, "/dev/i2c-0", "i2cdetect -l"},
        {Stage::open, EACCES, "/dev/i2c-0", "i2c group"},
        {Stage::transfer, ENXIO, "/dev/i2c-0", "i2cdetect -y 0"},
        {Stage::transfer, EREMOTEIO, "/dev/i2c-0", "wiring"},
        {Stage::select, EBUSY, "/dev/i2c-0", "The kernel driver rtc-ds1307 holds the address"},
        {Stage::select, EBUSY, "/dev/i2c-0",
         "echo 0-0068 | sudo tee /sys/bus/i2c/devices/0-0068/driver/unbind"},
        {Stage::select, EBUSY, "/dev/i2c-0", "--force"},
        {Stage::transfer, EBADMSG, "/dev/i2c-0", "no valid time"},
        {Stage::transfer, EBADMSG, "/dev/i2c-0", "ds3231ctl systohc"},
        {Stage::write, EIO, "/dev/i2c-0", "may be wrong"},
        {Stage::transfer, EIO, "/dev/other", "i2cdetect -y N"},
        {Stage::open, EOPNOTSUPP, "/dev/i2c-0", "only SMBus"},
    };
    for (const Case &c : cases) {
        FailureContext ctx;
        ctx.device = c.device;
        ctx.bus = bus_number_of(c.device);
        ctx.driver = "rtc-ds1307";
        char text[600];
        ASSERT_GT(describe_failure(c.stage, c.err, ctx, text, sizeof text), 0U);
        const std::string s = text;
        EXPECT_EQ(s.rfind(std::string(c.device) + " address 0x68: ", 0), 0U) << s;
        EXPECT_NE(s.find(std::strerror(c.err)), std::string::npos) << s;
        EXPECT_NE(s.find(c.hint), std::string::npos) << s;
    }
    char small[16];
    FailureContext ctx;
    ctx.device = "/dev/i2c-0";
    EXPECT_EQ(describe_failure(Stage::open, ENOENT, ctx, small, sizeof small), 15U);
    EXPECT_EQ(bus_number_of("/dev/i2c-12"), 12);
    EXPECT_EQ(bus_number_of("/dev/i2c-"), -1);
    EXPECT_EQ(bus_number_of("/dev/i2c-1x"), -1);
    EXPECT_EQ(bus_number_of("/tmp/bus"), -1);
}

} // namespace
