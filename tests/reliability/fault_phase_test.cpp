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

const std::string kIssue = "Raspbian GNU/Linux 11 \\n \\l\n";
const std::string kStartup = "USE_DEV_LIB \r\nCurrent environment: Raspbian\r\nDEV I2C Device\r\n";

std::vector<std::string> launch(const std::vector<std::string> &options) {
    std::vector<std::string> argv{reliability::launcher_path(), "--issue", kIssue};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.emplace_back("--");
    argv.emplace_back(reliability::clock_demo_path());
    return argv;
}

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
        reliability::ScratchDir dir;
        const std::string transcript = dir.file("transcript");
        auto child = testsupport::Child::spawn(launch({"--transcript", transcript}));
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
    int day, year, month, date, hour, minute;
    std::optional<int> second; // unset: any second
    std::string temperature;
};

const Shown kZeros{0, 2000, 0, 0, 0, 0, 0, "0.00"};
const Shown kAsSet{7, 2099, 12, 31, 23, 59, std::nullopt, "23.25"};

enum class Phase { open, setup_all, calendar, day, time, report_fields, reports };

struct FaultCase {
    const char *name;
    const char *fault;
    Phase phase;
    int reports_affected; // in whole reports, for Phase::reports; -1: never clears
    int exit_code;        // 1: the program ends by itself
    std::string out_tail; // for exit_code 1: what follows the start-up lines
    std::string err;
    std::vector<Shown> shown; // the first reports, in order
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

const FaultCase kCases[] = {
    {"open_enoent",
     "open-enoent",
     Phase::open,
     0,
     1,
     "Failed to open i2c device\r\n",
     "Failed to open i2c device.\n: No such file or directory\n",
     {}},
    {"open_eacces",
     "open-eacces",
     Phase::open,
     0,
     1,
     "Failed to open i2c device\r\n",
     "Failed to open i2c device.\n: Permission denied\n",
     {}},
    {"slave_ebusy", "slave-ebusy", Phase::open, 0, 1, "Failed to access bus.\n", "", {}},
    // The whole setting fails: the chip keeps its power-up time.
    {"setting_fails",
     "xfer-eio",
     Phase::setup_all,
     0,
     0,
     "",
     "",
     {{1, 2000, 1, 1, 0, 0, std::nullopt, "23.25"}, {1, 2000, 1, 1, 0, 0, std::nullopt, "23.25"}}},
    // The setting's reads only serve read-modify-writes of the hour mode and
    // century bit; with none of them delivering, the setting still lands.
    {"setting_reads_short", "short-read", Phase::setup_all, 0, 0, "", "", {kAsSet, kAsSet}},
    {"calendar_setting_fails",
     "xfer-eio",
     Phase::calendar,
     0,
     0,
     "",
     "",
     {{7, 2000, 1, 1, 23, 59, std::nullopt, "23.25"}}},
    {"weekday_setting_fails",
     "xfer-eio",
     Phase::day,
     0,
     0,
     "",
     "",
     {{1, 2099, 12, 31, 23, 59, std::nullopt, "23.25"}}},
    {"time_setting_fails",
     "xfer-eio",
     Phase::time,
     0,
     0,
     "",
     "",
     {{7, 2099, 12, 31, 0, 0, std::nullopt, "23.25"}}},
    {"report_fields_read_short",
     "short-read",
     Phase::report_fields,
     0,
     0,
     "",
     "",
     {{0, 2000, 0, 0, 23, 59, std::nullopt, "23.25"}, kAsSet}},
    {"reports_fail_then_clear", "xfer-eio", Phase::reports, 2, 0, "", "", {kZeros, kZeros, kAsSet}},
    {"reports_read_short_then_clear",
     "short-read",
     Phase::reports,
     2,
     0,
     "",
     "",
     {kZeros, kZeros, kAsSet}},
    {"reports_fail_for_ever", "xfer-eio", Phase::reports, -1, 0, "", "", {kZeros, kZeros, kZeros}},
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

    auto child = testsupport::Child::spawn(launch(options));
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
