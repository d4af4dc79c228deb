// ds3231ctl's command line: defaults and the environment, each command and
// its arguments, the options' grammar, and bad usage refused with a reason.
#include "command_line.h"
#include "keep_settings.h"
#include "zone_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace {

using namespace ds3231ctl;
using namespace ds3231ctl_test;

// The instant of 2026-12-22T05:41:07Z as seconds since 1970: 1767225600 for the start of 2026,
// plus 355 days of 86400 s, plus 20467 s for 05:41:07. The commands test reaches it by several
// spellings of TIME, so this number and those strings must change together.
constexpr std::int64_t t_2026_12_22_054107 = 1797918067; // 2026-12-22T05:41:07Z

// What one run of the parser gave. Both halves are kept because some tests read the options of a
// refused command line too, for instance to see whether --json was noticed.
struct Parsed {
    ParseResult result;
    Options options;
};

// Runs the parser as main would, with the program's name put in front of the words. The
// environment's values come in as arguments, null standing for an unset variable, so a test states
// the environment it wants instead of changing the process's own. Mind the order: here the device
// and the address come first, then the square-wave line, the folder and the bus clock, while
// parse_command_line takes the options between the address and the line.
Parsed parse(const std::vector<const char *> &args, const char *env_device = nullptr,
             const char *env_address = nullptr, const char *env_sqw_line = nullptr,
             const char *env_state_dir = nullptr, const char *env_bus_khz = nullptr) {
    // The slots after the words stay null, which gives the parser the null argv[argc] that
    // getopt_long expects. The copy below checks no bounds, so a case may have at most 14 words:
    // with the program's name they fill 15 slots and leave one null. The array ends with this
    // call, so what the options still point to afterwards must be the words' characters, here
    // string literals, and not the array's slots.
    std::array<const char *, 16> argv{"ds3231ctl"};
    std::copy(args.begin(), args.end(), argv.begin() + 1);
    Parsed p;
    p.result = parse_command_line(static_cast<int>(args.size() + 1), argv.data(), env_device,
                                  env_address, p.options, env_sqw_line, env_state_dir, env_bus_khz);
    return p;
}

// Gives the device as the path that would be opened, so that a bus number and a path can be
// compared alike: --bus 7 and --device /dev/i2c-7 both read as "/dev/i2c-7".
std::string device_of(const Options &o) {
    char path[64];
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot stand in a function
    // that returns a string.
    EXPECT_GT(device_path(o, path, sizeof path), 0U);
    return path;
}

// Pins the order of precedence: an option over the environment's variable, and that over the
// built-in device and address. With neither, the command is show on /dev/i2c-0 at 0x68.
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
    // Device and address are settled apart from each other: in the row with --bus 7 the option
    // replaces the environment's device, yet the address still comes from the environment as 0x57.
    // A bare number in the environment is a bus, so "2" gives /dev/i2c-2. An address may be
    // decimal or hexadecimal: 104 is 0x68, which here also shows the option beating 0x57.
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
        // A refused row ends the whole test here, the rows after it unchecked, because the options
        // of a command line that should have been accepted say nothing once it was refused.
        ASSERT_TRUE(p.result.ok) << p.result.message.data();
        EXPECT_EQ(device_of(p.options), c.device);
        EXPECT_EQ(p.options.address, c.address);
    }
}

TEST(CommandLine, CommandsAndTheirArguments) {
    // The --local cases below need a zone one hour ahead of UTC in December: 06:41:07 there has to
    // come out as 05:41:07Z. Without the guard the result would hang on the zone of the machine
    // that runs the test.
    const ZoneGuard tz(central_europe);
    {
        const Parsed p = parse({"status", "--json"}); // options after the command too
        ASSERT_TRUE(p.result.ok);
        EXPECT_EQ(p.options.command, Command::status);
        EXPECT_TRUE(p.options.json);
    }
    // Four spellings of one instant: UTC with a Z, local time with --local before the command and
    // after the arguments, and plain seconds after an @. All must give the same number, so where
    // the option stands cannot matter to how TIME is read.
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
        // The word -5 starts with a dash but is a number, not an option. aging_given tells a bare
        // "aging" from one with an offset, which the value alone could not do, since 0 is an
        // offset too.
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
        // In order: alarm 2, the mode, day 3, 07:30 and 0 seconds. The seconds were not in the
        // words; alarm 2 refuses them when given, as the bad usage table shows, and the schedule
        // then holds 0.
        const AlarmSchedule want{2, AlarmMode::weekly, 3, 7, 30, 0};
        EXPECT_EQ(p.options.schedule, want);
        EXPECT_TRUE(p.options.interrupt);
    }
    {
        const Parsed p = parse({"compare", "--count", "3", "--interval=0.5"});
        ASSERT_TRUE(p.result.ok) << p.result.message.data();
        EXPECT_EQ(p.options.count, 3);
        // Seconds on the command line, whole or with a fraction, become whole milliseconds in the
        // options: 0.5 gives 500 here, and the timeout of 2.25 below gives 2250.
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
    // Rows where only the command matters. The last two show that help and version win over the
    // rest of the line: "show -h" is help, not show, and the unknown word after --version is not
    // refused.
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
    // on and off give the same command, so the state asked for is only in this flag.
    EXPECT_TRUE(parse({"32khz", "on"}).options.on);
    EXPECT_FALSE(parse({"32khz", "off"}).options.on);
}

// Each row must be refused with a message that contains the given reason. Only a telling part of
// the message is compared, so its wording around that part may change without breaking a row.
TEST(CommandLine, BadUsageIsRefusedWithReason) {
    struct Case {
        std::vector<const char *> args;
        const char *env_device;
        const char *env_address;
        const char *reason;
    };
    // Many rows sit just past a limit: 128 and -129 for the aging offset, the first second of 2200
    // for TIME, a count of 0. Others pair words that are good alone: --interval 5 is a fine value,
    // but compare refuses it unless the count is 2 or more. The last two rows have no words at
    // all, so the environment is at fault and the message must name the variable. An empty
    // DS3231CTL_DEVICE is refused, unlike an empty square-wave line or bus clock.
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
        {{"compare", "--interval", "5"}, nullptr, nullptr, "give --count 2 or more with it"},
        {{"compare", "--count", "1", "--interval", "5"}, nullptr, nullptr, "--count 2 or more"},
        {{"--json", "metrics"}, nullptr, nullptr, "--json does not apply to metrics"},
        {{"--json", "refclock", "--socket", "s"}, nullptr, nullptr, "--json does not apply"},
        {{"sqw", "2hz"}, nullptr, nullptr, "bad square wave"},
        {{"sqw", "off", "--battery"}, nullptr, nullptr, "give a rate"},
        {{"32khz", "maybe"}, nullptr, nullptr, "on or off"},
        {{"refclock"}, nullptr, nullptr, "usage: ds3231ctl refclock --socket PATH"},
        {{"refclock", "--socket="}, nullptr, nullptr, "--socket needs the path"},
        {{"refclock", "--socket", "s", "x"}, nullptr, nullptr, "usage: ds3231ctl refclock"},
        {{"show", "--socket", "s"}, nullptr, nullptr, "--socket belongs to the command refclock"},
        {{"metrics", "--output="}, nullptr, nullptr, "--output needs a file name"},
        {{"metrics", "--interval", "5"}, nullptr, nullptr, "--interval belongs to the command"},
        {{"refclock", "--output", "f"},
         nullptr,
         nullptr,
         "--output belongs to the command metrics"},
        {{"keep", "extra"}, nullptr, nullptr, "usage: ds3231ctl keep"},
        {{"--json", "keep"}, nullptr, nullptr, "--json does not apply to keep"},
        {{"keep", "--max-offset-ms", "0"}, nullptr, nullptr, "bad maximum offset '0'"},
        {{"keep", "--max-offset-ms", "2.5"}, nullptr, nullptr, "bad maximum offset"},
        {{"keep", "--metrics-interval", "0.5"}, nullptr, nullptr, "bad metrics interval"},
        {{"keep", "--metrics-output="}, nullptr, nullptr, "--metrics-output needs a file name"},
        {{"drift", "--max-offset-ms", "5"}, nullptr, nullptr, "belongs to the command keep"},
        {{"keep", "--trim-rest", "10"}, nullptr, nullptr, "bad trim rest '10'"},
        {{"calibrate", "--no-trim"}, nullptr, nullptr, "--no-trim belongs to the command keep"},
        {{"drift", "--show"}, nullptr, nullptr, "--show prints the table"},
        {{"calibrate", "--by-temperature"}, nullptr, nullptr, "belongs to the command drift"},
        {{}, nullptr, "bogus", "DS3231CTL_ADDRESS"},
        {{}, "", nullptr, "DS3231CTL_DEVICE"},
    };
    for (const Case &c : cases) {
        const Parsed p = parse(c.args, c.env_device, c.env_address);
        // EXPECT keeps the loop going, so one run shows every row that fails. The message is
        // compared even if the parse was accepted, and the text then shows what was said instead.
        EXPECT_FALSE(p.result.ok) << c.reason;
        EXPECT_NE(std::string(p.result.message.data()).find(c.reason), std::string::npos)
            << "wanted '" << c.reason << "', got '" << p.result.message.data() << "'";
    }
}

// The options of keep in the units the program uses: the intervals are given in seconds and held
// in milliseconds, so 2.5 becomes 2500 and a rest of 600 becomes 600000, while the maximum offset
// is in milliseconds on both sides.
TEST(CommandLine, KeepOptions) {
    struct Case {
        std::vector<const char *> args;
        std::int64_t max_offset_ms;
        const char *metrics_output;
        std::int64_t metrics_interval_ms;
        // Rows that leave out the last two fields get these values, so they also check the
        // defaults: trimming on, with a rest of 3600000 ms, one hour. A new field with a default
        // belongs at the end, or the rows' values would shift.
        bool trim = true;
        std::int64_t trim_rest_ms = 3600000;
    };
    const std::vector<Case> cases = {
        {{"keep"}, 5, nullptr, 60000},
        {{"keep", "--max-offset-ms", "50"}, 50, nullptr, 60000},
        {{"keep", "--metrics-output", "k.prom"}, 5, "k.prom", 60000},
        {{"keep", "--metrics-output=k.prom", "--metrics-interval", "2.5"}, 5, "k.prom", 2500},
        {{"keep", "--trim-rest", "600"}, 5, nullptr, 60000, true, 600000},
        {{"keep", "--no-trim"}, 5, nullptr, 60000, false},
    };
    for (const Case &c : cases) {
        const Parsed p = parse(c.args);
        ASSERT_TRUE(p.result.ok) << p.result.message.data();
        EXPECT_EQ(p.options.command, Command::keep);
        EXPECT_EQ(p.options.max_offset_ms, c.max_offset_ms);
        // EXPECT_STREQ takes null on both sides as equal and null against a text as different, so
        // the rows without a metrics file need no branch of their own.
        EXPECT_STREQ(p.options.metrics_output, c.metrics_output);
        EXPECT_EQ(p.options.metrics_interval_ms, c.metrics_interval_ms);
        EXPECT_EQ(p.options.trim, c.trim);
        EXPECT_EQ(p.options.trim_rest_ms, c.trim_rest_ms);
    }
}

TEST(CommandLine, DriftByTemperature) {
    // --show is accepted together with --by-temperature, in either order of the flags' meaning to
    // the parser; on its own it is refused, which the bad usage table checks. That is why no row
    // here has show true and by_temperature false.
    const struct {
        std::vector<const char *> args;
        bool by_temperature, show;
    } cases[] = {
        {{"drift"}, false, false},
        {{"drift", "--by-temperature"}, true, false},
        {{"drift", "--show", "--by-temperature"}, true, true},
    };
    for (const auto &c : cases) {
        const Parsed p = parse(c.args);
        ASSERT_TRUE(p.result.ok) << p.result.message.data();
        EXPECT_EQ(p.options.by_temperature, c.by_temperature);
        EXPECT_EQ(p.options.show, c.show);
    }
}

// The bus's clock for the lead of systohc's and keep's writes: the option
// over DS3231CTL_BUS_KHZ (set but empty: unset), -1 when neither (the
// adapter's); kHz from 0 to 5000, for those two commands only.
TEST(CommandLine, BusKhz) {
    struct Case {
        std::vector<const char *> args;
        const char *env;
        int khz; // -2: refused
        bool from_environment;
        const char *reason;
    };
    // 0 is a value of its own and must stay apart from -1, which means that nothing was given.
    // "set" takes the clock from the environment without complaint but refuses the option: a
    // variable may be there for other commands, an option is meant for this one. With both given,
    // 3400 beats 100 and the environment is no longer named as the source. 5001 is the first value
    // past the limit.
    const std::vector<Case> cases = {
        {{"systohc"}, nullptr, -1, false, nullptr},
        {{"systohc"}, "", -1, false, nullptr},
        {{"systohc", "--bus-khz", "400"}, nullptr, 400, false, nullptr},
        {{"keep", "--bus-khz=0"}, nullptr, 0, false, nullptr},
        {{"systohc"}, "100", 100, true, nullptr},
        {{"set", "@1800000000"}, "100", 100, true, nullptr},
        {{"systohc", "--bus-khz", "3400"}, "100", 3400, false, nullptr},
        {{"systohc", "--bus-khz", "5001"}, nullptr, -2, false, "bad bus clock '5001'"},
        {{"systohc", "--bus-khz", "-1"}, nullptr, -2, false, "bad bus clock"},
        {{"systohc", "--bus-khz", "+4"}, nullptr, -2, false, "bad bus clock"},
        {{"systohc", "--bus-khz", "1.5"}, nullptr, -2, false, "bad bus clock"},
        {{"systohc"}, "fast", -2, false, "bad DS3231CTL_BUS_KHZ 'fast'"},
        {{"set", "@1800000000", "--bus-khz", "100"},
         nullptr,
         -2,
         false,
         "--bus-khz belongs to the command systohc or keep"},
    };
    for (const Case &c : cases) {
        const Parsed p = parse(c.args, nullptr, nullptr, nullptr, nullptr, c.env);
        SCOPED_TRACE(testing::Message() << c.args.back() << " env " << (c.env ? c.env : "unset"));
        // The reason decides which way a row is checked. The -2 of the refused rows is only a mark
        // for the reader and is not compared, as the options of a refused line are skipped.
        if (c.reason != nullptr) {
            EXPECT_FALSE(p.result.ok);
            EXPECT_NE(std::string(p.result.message.data()).find(c.reason), std::string::npos)
                << p.result.message.data();
            continue;
        }
        ASSERT_TRUE(p.result.ok) << p.result.message.data();
        EXPECT_EQ(p.options.bus_khz, c.khz);
        EXPECT_EQ(p.options.bus_khz_from_environment, c.from_environment);
    }
}

TEST(CommandLine, RefclockAndMetricsOptions) {
    struct Case {
        std::vector<const char *> args;
        Command command;
        std::int64_t interval_ms;
        const char *socket;
        const char *output;
    };
    // The default interval depends on the command: 16000 ms for refclock, 10000 for compare and
    // metrics. Since "--interval=2" may come before the word refclock, the parser must keep a
    // given value when it later learns the command, and not put the default over it.
    const std::vector<Case> cases = {
        {{"refclock", "--socket", "/run/x.sock"}, Command::refclock, 16000, "/run/x.sock", nullptr},
        {{"--interval=2", "refclock", "--socket=/s"}, Command::refclock, 2000, "/s", nullptr},
        {{"compare", "--count", "2"}, Command::compare, 10000, nullptr, nullptr},
        {{"compare", "--count", "2", "--interval", "3"}, Command::compare, 3000, nullptr, nullptr},
        {{"metrics"}, Command::metrics, 10000, nullptr, nullptr},
        {{"metrics", "--output", "a.prom"}, Command::metrics, 10000, nullptr, "a.prom"},
    };
    for (const Case &c : cases) {
        const Parsed p = parse(c.args);
        ASSERT_TRUE(p.result.ok) << p.result.message.data();
        EXPECT_EQ(p.options.command, c.command);
        EXPECT_EQ(p.options.interval_ms, c.interval_ms) << c.args[0];
        EXPECT_STREQ(p.options.socket, c.socket);
        EXPECT_STREQ(p.options.output, c.output);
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
                            "refclock --socket PATH",
                            "metrics [--output FILE]",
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

// Each alarm SPEC form starts its own line of --help, its description
// beside it, within a terminal's 80 columns.
TEST(CommandLine, HelpGivesEachSpecItsOwnLine) {
    const std::string help = usage_text();
    for (const char *spec : {"every-second", "every-minute [SS]", "hourly MM[:SS]",
                             "daily HH:MM[:SS]", "weekly D HH:MM[:SS]", "monthly D HH:MM[:SS]"}) {
        // The line break and two spaces in front, and the space behind, make sure the form is
        // found at the head of its own line and not inside a sentence or the synopsis.
        const std::string line = "\n  " + std::string(spec) + " ";
        const std::size_t at = help.find(line);
        // Has to stop the test: the search for the line's end starts at this position plus one,
        // which for npos would wrap round to the start of the text.
        ASSERT_NE(at, std::string::npos) << spec;
        const std::size_t end = help.find('\n', at + 1);
        // The length counted here includes the line break in front, as line.size() does. For
        // "every-second" that is 16, so the length must be 27 or more, which leaves at least 11
        // characters after the form's own space.
        EXPECT_GT(end - at, line.size() + 10) << spec << ": no description beside it";
        // One less, for the line break in front, so a line of exactly 80 columns passes. If no
        // line break followed, the end would be npos and this check would fail with a huge width.
        EXPECT_LE(end - at - 1, 80U) << help.substr(at + 1, end - at - 1);
    }
}

// What getopt_long would allow beyond the tool's grammar is refused: names
// cut short, -h inside a cluster, values where none belong; a word that
// looks like a negative number stays a word, also as an option's value.
TEST(CommandLine, TheGrammarIsExactlyTheTools) {
    struct Refused {
        std::vector<const char *> args;
        const char *reason;
    };
    // An option with an equals sign does not reach for the next word: "--count=" followed by 3 is
    // an empty count, and "--device=" followed by show lacks its path. After "--" even --json is a
    // word, and so an unknown command. In the last row the unknown option comes before -h, so it
    // is what gets reported.
    const std::vector<Refused> refused = {
        {{"compare", "--coun", "3"}, "unknown option '--coun'"},
        {{"--js"}, "unknown option '--js'"},
        {{"--in", "1"}, "unknown option '--in'"}, // --interval or --interrupt
        {{"-hx"}, "unknown option '-hx'"},
        {{"-x"}, "unknown option '-x'"},
        {{"-json"}, "unknown option '-json'"},
        {{"--frob=3", "show"}, "unknown option '--frob=3'"},
        {{"--version=2"}, "option --version takes no value"},
        {{"--help=yes"}, "option --help takes no value"},
        {{"--json="}, "option --json takes no value"},
        {{"show", "--count"}, "option --count needs a value"},
        {{"--device=", "show"}, "--device needs a path"},
        {{"compare", "--count", "-3"}, "bad count '-3'"},
        {{"compare", "--count=", "3"}, "bad count ''"},
        {{"--bus", "-1"}, "bad bus number '-1'"},
        {{"aging", "-5x"}, "bad aging offset '-5x'"},
        {{"--", "--json"}, "unknown command '--json'"},
        {{"alarm", "set", "1", "daily", "1", "2", "3", "4", "5", "6"}, "too many arguments"},
        {{"--frob", "-h"}, "unknown option '--frob'"}, // the first problem wins
    };
    for (const Refused &c : refused) {
        const Parsed p = parse(c.args);
        EXPECT_FALSE(p.result.ok) << c.reason;
        EXPECT_NE(std::string(p.result.message.data()).find(c.reason), std::string::npos)
            << "wanted '" << c.reason << "', got '" << p.result.message.data() << "'";
    }

    struct Accepted {
        std::vector<const char *> args;
        Command command;
        int aging;
    };
    // The counterpart of the table above: negative offsets pass before, between and after options
    // and on either side of "--". In the last row -h comes first, so the unknown option behind it
    // is not reported, and the aging offset stays at its default of 0.
    const std::vector<Accepted> accepted = {
        {{"aging", "-128"}, Command::aging, -128},
        {{"--json", "aging", "-7", "--utc"}, Command::aging, -7},
        {{"--", "aging", "-3"}, Command::aging, -3},
        {{"aging", "--", "-4"}, Command::aging, -4},
        {{"-h", "--frob"}, Command::help, 0},
    };
    for (const Accepted &c : accepted) {
        const Parsed p = parse(c.args);
        ASSERT_TRUE(p.result.ok) << c.args[0] << ": " << p.result.message.data();
        EXPECT_EQ(p.options.command, c.command) << c.args[0];
        EXPECT_EQ(p.options.aging, c.aging) << c.args[0];
    }
    // The last of a repeated option counts; --device names a path even
    // when it looks like an option.
    EXPECT_EQ(parse({"compare", "--count", "3", "--count=4"}).options.count, 4);
    EXPECT_EQ(device_of(parse({"--device", "-dev"}).options), "-dev");
    EXPECT_EQ(device_of(parse({"--device", "--json"}).options), "--json");
}

// The parser alone says whether the answer is JSON, refused or not: --json
// counts as an option anywhere before `--`, and not as a word or a value.
TEST(CommandLine, JsonIsDecidedByTheParserAlsoForBadUsage) {
    struct Case {
        std::vector<const char *> args;
        bool ok;
        bool json;
    };
    // The first two rows need the parser to go on looking for --json after it has met a problem,
    // so that the refusal itself can be given as JSON. In "--json --count" the option came first
    // and the failure does not take it back. As the value of --device it is a path, and that line
    // is accepted without JSON.
    const std::vector<Case> cases = {
        {{"set", "yesterday", "--json"}, false, true},
        {{"--frob", "--json"}, false, true},
        {{"--json", "--count"}, false, true},
        {{"--", "--json"}, false, false},
        {{"show", "--", "--json"}, false, false},
        {{"--device", "--json", "show"}, true, false},
        {{"--jso"}, false, false},
    };
    for (const Case &c : cases) {
        // The flag is read from refused parses as well, so the parser has to fill it in before it
        // returns a failure.
        const Parsed p = parse(c.args);
        EXPECT_EQ(p.result.ok, c.ok) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(p.options.json, c.json) << c.args[0] << " " << c.args[1];
    }
}

// Only the flag is checked here, not whether the line was accepted. Either option, --device or
// --bus, takes the choice away from the environment even though the variable is set, and the
// built-in device does not count as the environment's.
TEST(CommandLine, TheDeviceRemembersWhetherTheEnvironmentChoseIt) {
    EXPECT_TRUE(parse({}, "bogus").options.device_from_environment);
    EXPECT_TRUE(parse({}, "3").options.device_from_environment);
    EXPECT_FALSE(parse({"--device", "/dev/i2c-1"}, "bogus").options.device_from_environment);
    EXPECT_FALSE(parse({"--bus", "1"}, "bogus").options.device_from_environment);
    EXPECT_FALSE(parse({}).options.device_from_environment);
}

// The parser keeps no state between calls (getopt_long's is reset).
TEST(CommandLine, EachParseStartsOver) {
    // This parse ends in the middle of a cluster of short options, where getopt_long keeps its
    // place in hidden state between calls. A parse that resumed from there would not report '-3'
    // as the unknown command. The last call then shows that a good line is read after two refused
    // ones.
    ASSERT_FALSE(parse({"-hx"}).result.ok);
    const Parsed p = parse({"-3"});
    EXPECT_FALSE(p.result.ok);
    EXPECT_NE(std::string(p.result.message.data()).find("unknown command '-3'"), std::string::npos)
        << p.result.message.data();
    EXPECT_EQ(parse({"aging", "5"}).options.aging, 5);
}

// The square-wave line: from DS3231CTL_SQW_LINE, overridden by the option
// on either side of the command; an empty variable is no line, an empty
// option is refused.
TEST(CommandLine, SqwLineFromOptionOrEnvironment) {
    struct Case {
        std::vector<const char *> args;
        const char *env_line;
        bool ok;
        const char *line; // null: none
    };
    // The null in the last two rows is not a line to compare, since both are refused. An empty
    // variable with the option given leaves the option to decide, and the option wins over a
    // variable that names a line too.
    const std::vector<Case> cases = {
        {{"compare"}, nullptr, true, nullptr},
        {{"compare"}, "", true, nullptr},
        {{"compare"}, "RTC_SQW", true, "RTC_SQW"},
        {{"--sqw-line", "gpiochip0:17", "hctosys"}, nullptr, true, "gpiochip0:17"},
        {{"systohc", "--sqw-line=/dev/gpiochip1:4"}, "RTC_SQW", true, "/dev/gpiochip1:4"},
        {{"--sqw-line", "gpiochip0:17", "compare"}, "", true, "gpiochip0:17"},
        {{"--sqw-line=", "compare"}, nullptr, false, nullptr},
        {{"compare", "--sqw-line"}, nullptr, false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + " env " + (c.env_line ? c.env_line : "-"));
        const Parsed p = parse(c.args, nullptr, nullptr, c.env_line);
        const ParseResult &r = p.result;
        const Options &o = p.options;
        ASSERT_EQ(r.ok, c.ok) << r.message.data();
        // Both refusals, the empty value and the missing one, must name the option, so the check
        // is the same for both. The options are not looked at after that.
        if (!c.ok) {
            EXPECT_NE(std::string(r.message.data()).find("--sqw-line"), std::string::npos)
                << r.message.data();
            continue;
        }
        // Null means no line at all, which is not the same as an empty name, so the pointer itself
        // is compared.
        if (c.line == nullptr)
            EXPECT_EQ(o.sqw_line, nullptr);
        else
            EXPECT_STREQ(o.sqw_line, c.line);
    }
}

// The calibration record's folder: DS3231CTL_STATE_DIR gives the default,
// --state-dir overrides it; an empty variable is refused, saying what to do.
TEST(CommandLine, StateDirFromOptionOrEnvironment) {
    struct Case {
        std::vector<const char *> args;
        const char *env_dir;
        bool ok;
        const char *dir;
    };
    // With neither the option nor the variable the folder is /var/lib/ds3231ctl. Unlike the
    // square-wave line, where an empty variable counts as none, an empty folder is an error, so
    // the last row has no folder to expect.
    const std::vector<Case> cases = {
        {{"status"}, nullptr, true, "/var/lib/ds3231ctl"},
        {{"status"}, "/tmp/scratch", true, "/tmp/scratch"},
        {{"--state-dir", "/srv/a", "drift"}, "/tmp/scratch", true, "/srv/a"},
        {{"drift", "--state-dir=/srv/b"}, nullptr, true, "/srv/b"},
        {{"status"}, "", false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + " env " + (c.env_dir ? c.env_dir : "-"));
        const Parsed p = parse(c.args, nullptr, nullptr, nullptr, c.env_dir);
        const ParseResult &r = p.result;
        const Options &o = p.options;
        ASSERT_EQ(r.ok, c.ok) << r.message.data();
        if (!c.ok)
            EXPECT_NE(std::string(r.message.data()).find("DS3231CTL_STATE_DIR is empty"),
                      std::string::npos)
                << r.message.data();
        else
            EXPECT_STREQ(o.state_dir, c.dir);
    }
}

// keep's live settings: the command line over the defaults file's
// variables over the defaults; an empty variable is an unset one; a bad
// value is refused with its name, the settings left as they were.
TEST(CommandLine, KeepSettingsComeFromTheCommandLineThenTheDefaultsFile) {
    struct Case {
        std::vector<const char *> args;
        const char *file;
        KeepSettings want;
    };
    // The expected settings are, in order, the maximum offset in ms, the metrics file, its
    // interval in ms and the socket, empty text meaning none. The file names a folder for the
    // metrics, so /m becomes /m/ds3231.prom, while --metrics-output is taken as the whole path.
    // Quotes around a value are dropped, and a line that starts with # sets nothing: the 9 in the
    // last row does not replace 5.
    const std::vector<Case> cases = {
        {{}, "", {5, "", 60000, ""}},
        {{},
         "DS3231CTL_KEEP_MAX_OFFSET_MS=20\nDS3231CTL_METRICS_DIR=/m\n"
         "DS3231CTL_KEEP_METRICS_INTERVAL=2.5\nDS3231CTL_KEEP_SOCKET=\"/run/c.sock\"\n",
         {20, "/m/ds3231.prom", 2500, "/run/c.sock"}},
        {{"--max-offset-ms", "7", "--metrics-output", "/o.prom", "--metrics-interval", "3",
          "--socket", "/s"},
         "DS3231CTL_KEEP_MAX_OFFSET_MS=20\nDS3231CTL_METRICS_DIR=/m\n"
         "DS3231CTL_KEEP_METRICS_INTERVAL=9\nDS3231CTL_KEEP_SOCKET=/run/c.sock\n",
         {7, "/o.prom", 3000, "/s"}},
        {{}, "DS3231CTL_KEEP_SOCKET=\n#DS3231CTL_KEEP_MAX_OFFSET_MS=9\n", {5, "", 60000, ""}},
    };
    for (const Case &c : cases) {
        std::vector<const char *> args{"keep"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Parsed p = parse(args);
        ASSERT_TRUE(p.result.ok) << p.result.message.data();
        // Starts from values that no row expects, so a field that read_keep_settings left alone
        // would show up as "old", 1 or 1000. On success it has to write all four, the defaults
        // included.
        KeepSettings got{1, "old", 1000, "old"};
        std::string problem;
        EXPECT_TRUE(read_keep_settings(p.options, std::string_view(c.file), got, problem))
            << problem;
        EXPECT_EQ(got, c.want) << c.file;
    }
    // No options beside the command, so nothing on the command line stands in front of the file's
    // values and the bad ones below are what gets used.
    const Parsed keep = parse({"keep"});
    struct Bad {
        const char *file;
        const char *why;
    };
    const std::string long_path(120, 'x');
    // The slash and 120 letters make a path of 121 bytes, past the 107 that the message allows.
    // The string has to outlive the loop below, because its row keeps only a pointer to these
    // characters.
    const std::string too_long = "DS3231CTL_KEEP_SOCKET=/" + long_path + "\n";
    for (const Bad &b : std::vector<Bad>{
             {"DS3231CTL_KEEP_MAX_OFFSET_MS=0\n", "bad DS3231CTL_KEEP_MAX_OFFSET_MS '0'"},
             {"DS3231CTL_KEEP_METRICS_INTERVAL=soon\n", "bad DS3231CTL_KEEP_METRICS_INTERVAL"},
             {too_long.c_str(), "is too long (107 bytes at most)"}}) {
        // None of these values is a default, so the comparison at the end catches both a setting
        // changed before the problem was found and a fall back to the defaults.
        const KeepSettings before{9, "kept", 4000, "kept"};
        KeepSettings s = before;
        std::string problem;
        EXPECT_FALSE(read_keep_settings(keep.options, std::string_view(b.file), s, problem));
        EXPECT_NE(problem.find(b.why), std::string::npos) << problem;
        EXPECT_EQ(s, before);
    }
    // Equal settings give an empty text, so emptiness tells a caller that nothing changed.
    EXPECT_EQ(keep_settings_change({5, "", 60000, ""}, {5, "", 60000, ""}), "");
    // The parts that differ are listed old to new, in the order of the fields and joined by
    // commas. Empty text is shown as (none), and the interval is turned from milliseconds into
    // seconds without needless zeros: 60000 reads 60 and 1500 reads 1.5.
    EXPECT_EQ(keep_settings_change({5, "", 60000, "/a"}, {20, "/m.prom", 1500, ""}),
              "max offset 5 -> 20 ms, metrics (none) -> /m.prom, metrics interval 60 -> 1.5 s, "
              "socket /a -> (none)");
}

} // namespace
