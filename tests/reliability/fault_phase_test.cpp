// Faults of the emulated board injected at each phase of clock_demo: opening
// the bus device, selecting the chip's address, setting the clock, and the
// report loop. Opening and selecting end the program with its message and
// status 1; failing transfers never stop the loop, which shows zeros while a
// fault lasts and the chip's values again once it clears.
#include "board_run.h"
#include "report_check.h"
#include "subprocess.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using reliability::Report;

const std::string kStartup = "USE_DEV_LIB \r\nCurrent environment: Raspbian\r\nDEV I2C Device\r\n";

// Where each phase's transfers begin, counted as the board counts them (one
// per transcript line), read off a clean run's transcript.
struct Layout {
    int calendar = -1;     // the year write, W 68 06 ..
    int day = -1;          // W 68 03 07
    int time = -1;         // the seconds write, W 68 00 ..
    int setup = -1;        // transfers before the first report
    int report = -1;       // transfers of one whole report
    int day_calendar = -1; // transfers of a report's weekday and calendar reads
};

const Layout &layout() {
    static const Layout l = [] {
        Layout out;
        const testsupport::TempDir dir("reliability");
        const std::string transcript = dir.file("transcript");
        auto child = testsupport::Child::spawn(
            reliability::clock_demo_on_board({"--transcript", transcript}));
        if (child.wait_for_stdout("Celsius", 15s, 2))
            child.send(SIGINT);
        (void)child.wait(10s);
        const auto lines = testsupport::lines_of(reliability::read_file(transcript));
        std::vector<int> report_starts;
        for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
            const std::string &line = lines[static_cast<std::size_t>(i)];
            if (out.calendar < 0 && line.rfind("W 68 06 ", 0) == 0)
                out.calendar = i;
            if (out.day < 0 && line == "W 68 03 07")
                out.day = i;
            if (out.time < 0 && line.rfind("W 68 00 ", 0) == 0)
                out.time = i;
            if (line == "W 68 03")
                report_starts.push_back(i);
            if (report_starts.size() == 1 && out.day_calendar < 0 && line == "W 68 02")
                out.day_calendar = i - report_starts[0];
        }
        if (report_starts.size() >= 2) {
            out.setup = report_starts[0];
            out.report = report_starts[1] - report_starts[0];
        }
        return out;
    }();
    return l;
}

struct Shown {
    int day = -1, year = -1, month = -1, date = -1, hour = -1, minute = -1;
    std::optional<int> second{}; // unset: any second
    std::string temperature = "23.25";
};

const Shown kZeros{.day = 0,
                   .year = 2000,
                   .month = 0,
                   .date = 0,
                   .hour = 0,
                   .minute = 0,
                   .second = 0,
                   .temperature = "0.00"};
const Shown kAsSet{.day = 7, .year = 2099, .month = 12, .date = 31, .hour = 23, .minute = 59};
// The chip's power-up time: the setting never landed.
const Shown kPowerUp{.day = 1, .year = 2000, .month = 1, .date = 1, .hour = 0, .minute = 0};

enum class Phase { open, setup_all, calendar, day, time, report_fields, reports };

struct FaultCase {
    const char *name;
    const char *fault;
    Phase phase;
    int reports_affected = 0; // in whole reports, for Phase::reports; -1: never clears
    int exit_code = 0;        // 1: the program ends by itself
    std::string out_tail{};   // for exit_code 1: what follows the start-up lines
    std::string err{};
    std::vector<Shown> shown{}; // the first reports, in order
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

const FaultCase kCases[] = {
    {.name = "open_enoent",
     .fault = "open-enoent",
     .phase = Phase::open,
     .exit_code = 1,
     .out_tail = "Failed to open i2c device\r\n",
     .err = "Failed to open i2c device.\n: No such file or directory\n"},
    {.name = "open_eacces",
     .fault = "open-eacces",
     .phase = Phase::open,
     .exit_code = 1,
     .out_tail = "Failed to open i2c device\r\n",
     .err = "Failed to open i2c device.\n: Permission denied\n"},
    {.name = "slave_ebusy",
     .fault = "slave-ebusy",
     .phase = Phase::open,
     .exit_code = 1,
     .out_tail = "Failed to access bus.\n"},
    // The whole setting fails: the chip keeps its power-up time.
    {.name = "setting_fails",
     .fault = "xfer-eio",
     .phase = Phase::setup_all,
     .shown = {kPowerUp, kPowerUp}},
    // The setting's reads only serve read-modify-writes of the hour mode and
    // century bit; with none of them delivering, the setting still lands.
    {.name = "setting_reads_short",
     .fault = "short-read",
     .phase = Phase::setup_all,
     .shown = {kAsSet, kAsSet}},
    {.name = "calendar_setting_fails",
     .fault = "xfer-eio",
     .phase = Phase::calendar,
     .shown = {{.day = 7, .year = 2000, .month = 1, .date = 1, .hour = 23, .minute = 59}}},
    {.name = "weekday_setting_fails",
     .fault = "xfer-eio",
     .phase = Phase::day,
     .shown = {{.day = 1, .year = 2099, .month = 12, .date = 31, .hour = 23, .minute = 59}}},
    {.name = "time_setting_fails",
     .fault = "xfer-eio",
     .phase = Phase::time,
     .shown = {{.day = 7, .year = 2099, .month = 12, .date = 31, .hour = 0, .minute = 0}}},
    {.name = "report_fields_read_short",
     .fault = "short-read",
     .phase = Phase::report_fields,
     .shown = {{.day = 0, .year = 2000, .month = 0, .date = 0, .hour = 23, .minute = 59}, kAsSet}},
    {.name = "reports_fail_then_clear",
     .fault = "xfer-eio",
     .phase = Phase::reports,
     .reports_affected = 2,
     .shown = {kZeros, kZeros, kAsSet}},
    {.name = "reports_read_short_then_clear",
     .fault = "short-read",
     .phase = Phase::reports,
     .reports_affected = 2,
     .shown = {kZeros, kZeros, kAsSet}},
    {.name = "reports_fail_for_ever",
     .fault = "xfer-eio",
     .phase = Phase::reports,
     .reports_affected = -1,
     .shown = {kZeros, kZeros, kZeros}},
};

class FaultAtPhase : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultAtPhase, MessagesStatusAndReports) {
    const FaultCase &c = GetParam();
    std::vector<std::string> options{"--fault", c.fault};
    if (c.phase != Phase::open) {
        const Layout &l = layout();
        ASSERT_GT(l.setup, 0) << "no transcript of a clean run's set-up";
        ASSERT_GT(l.report, 0);
        int skip = 0;
        int count = -1;
        switch (c.phase) {
        case Phase::setup_all:
            count = l.setup;
            break;
        case Phase::calendar:
            skip = l.calendar;
            count = l.day - l.calendar;
            break;
        case Phase::day:
            skip = l.day;
            count = l.time - l.day;
            break;
        case Phase::time:
            skip = l.time;
            count = l.setup - l.time;
            break;
        case Phase::report_fields:
            skip = l.setup;
            count = l.day_calendar;
            break;
        default:
            skip = l.setup;
            count = c.reports_affected < 0 ? -1 : c.reports_affected * l.report;
            break;
        }
        ASSERT_GE(skip, 0);
        ASSERT_NE(count, 0);
        options.insert(options.end(), {"--fault-skip", std::to_string(skip)});
        if (count > 0)
            options.insert(options.end(), {"--fault-count", std::to_string(count)});
    }

    auto child = testsupport::Child::spawn(reliability::clock_demo_on_board(options));
    if (c.exit_code == 0) {
        ASSERT_TRUE(child.wait_for_stdout("Celsius", 20s, static_cast<int>(c.shown.size())))
            << reliability::visible(child.out());
        child.send(SIGINT);
    }
    const testsupport::Result r = child.wait(15s);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.exit_code) << reliability::visible(r.out);
    EXPECT_EQ(r.err, c.err);
    if (c.exit_code != 0) {
        EXPECT_EQ(r.out, kStartup + c.out_tail);
        return;
    }

    reliability::Expectation expect;
    expect.startup = reliability::accepted_startup("Raspbian");
    expect.ranges = false; // zeros are what a failed read decodes to
    const reliability::Transcript t = reliability::read_output(r.out, expect);
    ASSERT_EQ(t.error, "") << reliability::visible(r.out);
    ASSERT_GE(t.reports.size(), c.shown.size());
    for (std::size_t i = 0; i < c.shown.size(); ++i) {
        const Shown &want = c.shown[i];
        const Report &got = t.reports[i];
        SCOPED_TRACE("report " + std::to_string(i + 1) + "\n" + reliability::visible(r.out));
        EXPECT_EQ(got.day, want.day);
        EXPECT_EQ(got.year, want.year);
        EXPECT_EQ(got.month, want.month);
        EXPECT_EQ(got.date, want.date);
        EXPECT_EQ(got.hour, want.hour);
        EXPECT_EQ(got.minute, want.minute);
        if (want.second) {
            EXPECT_EQ(got.second, *want.second);
        } else if (want.hour == 23) {
            EXPECT_TRUE(got.second >= 50 && got.second <= 59) << got.second;
        } else {
            EXPECT_TRUE(got.second >= 0 && got.second <= 9) << got.second;
        }
        EXPECT_EQ(got.temperature, want.temperature);
    }
}

INSTANTIATE_TEST_SUITE_P(Board, FaultAtPhase, ::testing::ValuesIn(kCases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

} // namespace
