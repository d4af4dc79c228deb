// clock_demo on the emulated board, bytes compared: start-up, reports, the
// register transcript, the stop on SIGINT and the start-up failures.
#include "board.h"
#include "scratch.h"
#include "subprocess.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::Result;
using Clock = std::chrono::steady_clock;

const std::string kStartup = "USE_DEV_LIB \r\n"
                             "Current environment: Raspbian\r\n"
                             "DEV I2C Device\r\n";
const std::string kFirstReport = "Day  7\r\n"
                                 "Calendar 2099 12 31\r\n"
                                 "hour : 23 : 59 : 50 \r\n"
                                 "temperature : 25.25 Celsius\r\n"
                                 "\r\n";
const std::string kStop = "\r\nHandler:Program stop\r\n";
const std::string kReportEnd = " Celsius\r\n\r\n";
const std::string kHeld = "Device read failed or unrecognized!!!\r\n";

std::vector<std::string> lines_of_file(const std::string &path) {
    return testsupport::lines_of(testsupport::read_file(path));
}

// emuboard [board options] -- clock_demo [program args], at 25.25 degrees
// unless the options say otherwise.
Child start(std::vector<std::string> board, std::initializer_list<std::string> args = {}) {
    if (std::find(board.begin(), board.end(), "--temperature") == board.end())
        board.insert(board.end(), {"--temperature", "25.25"});
    std::vector<std::string> program{CLOCK_DEMO};
    program.insert(program.end(), args);
    return Child::spawn(testsupport::on_board(board, program));
}

// A stop that takes longer than this is a hang.
constexpr long kStopBoundMs = 5000;

// SIGINT, then the end of the child; how long the stop took.
Result interrupt(Child &child, std::chrono::milliseconds *took = nullptr) {
    const auto sent = Clock::now();
    child.send(SIGINT);
    Result r = child.wait(10s);
    if (took != nullptr)
        *took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
    return r;
}

void expect_clean_stop(const Result &r) {
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(testsupport::count_of(r.out, "Handler:Program stop"), 1) << r.out;
    EXPECT_TRUE(r.out.ends_with(kStop)) << r.out;
}

// ---- Reporting and the stop ------------------------------------------------

TEST(ClockDemo, FirstReportThenStopInTheWait) {
    struct Case {
        const char *name;
        std::initializer_list<std::string> args;
    };
    // Arguments have no effect.
    for (const Case &c : {Case{"no arguments", {}}, Case{"arguments", {"--help", "-x", "12 34"}}}) {
        SCOPED_TRACE(c.name);
        Child child = start({}, c.args);
        ASSERT_TRUE(child.wait_for_stdout(kReportEnd, 10s)) << child.out();
        // The report is flushed as it completes, so SIGINT lands in the
        // 1000 ms wait that follows it.
        std::chrono::milliseconds took{};
        const Result r = interrupt(child, &took);
        EXPECT_EQ(r.out, kStartup + kFirstReport + kStop);
        expect_clean_stop(r);
        // Only against a hang: how soon the stop ends the wait is the
        // benchmark's to measure (SIGINT to exit), not a loaded machine's.
        EXPECT_LT(took.count(), kStopBoundMs);
    }
}

TEST(ClockDemo, TemperatureHasTwoDecimals) {
    Child child = start({"--temperature", "-3.75"});
    ASSERT_TRUE(child.wait_for_stdout(kReportEnd, 10s)) << child.out();
    const Result r = interrupt(child);
    EXPECT_NE(r.out.find("\r\ntemperature : -3.75 Celsius\r\n\r\n"), std::string::npos) << r.out;
    expect_clean_stop(r);
}

struct Report {
    std::string day, calendar;
    int hour = -1, minute = -1, second = -1;
};

// Splits the reports that follow the start-up lines.
std::vector<Report> reports_of(const std::string &out) {
    std::vector<Report> reports;
    std::istringstream in(out.substr(out.find("DEV I2C Device\r\n") + 16));
    std::string day, calendar, hour, temperature, empty;
    while (std::getline(in, day) && std::getline(in, calendar) && std::getline(in, hour) &&
           std::getline(in, temperature) && std::getline(in, empty)) {
        Report r{day, calendar};
        if (std::sscanf(hour.c_str(), "hour : %d : %d : %d \r", &r.hour, &r.minute, &r.second) != 3)
            break;
        reports.push_back(r);
    }
    return reports;
}

TEST(ClockDemo, PassesIntoTheYear2100) {
    // Twenty chip seconds per real second: midnight comes in the second report.
    Child child = start({"--speed", "20"});
    ASSERT_TRUE(child.wait_for_stdout("Calendar 2100 1 1\r\n", 15s)) << child.out();
    ASSERT_TRUE(child.wait_for_stdout(kReportEnd, 5s, 3)) << child.out();
    const Result r = interrupt(child);
    expect_clean_stop(r);

    const std::vector<Report> reports = reports_of(r.out);
    ASSERT_GE(reports.size(), 3U) << r.out;
    bool passed = false;
    for (const Report &rep : reports) {
        if (rep.calendar == "Calendar 2099 12 31\r") {
            EXPECT_FALSE(passed) << "the clock went back";
            EXPECT_EQ(rep.day, "Day  7\r");
            EXPECT_EQ(rep.hour, 23);
            EXPECT_EQ(rep.minute, 59);
        } else {
            passed = true;
            EXPECT_EQ(rep.calendar, "Calendar 2100 1 1\r");
            EXPECT_EQ(rep.day, "Day  1\r");
            EXPECT_EQ(rep.hour, 0);
            EXPECT_EQ(rep.minute, 0);
        }
        EXPECT_GE(rep.second, 0);
        EXPECT_LE(rep.second, 59);
    }
    EXPECT_TRUE(passed);
}

TEST(ClockDemo, TranscriptOfTheSetUpAndOneReport) {
    const testsupport::TempDir dir("clock-e2e");
    const std::string transcript = dir.file("transcript");
    Child child = start({"--transcript", transcript});
    ASSERT_TRUE(child.wait_for_stdout(kReportEnd, 10s)) << child.out();
    expect_clean_stop(interrupt(child));

    const std::vector<std::string> expected = {
        // 24-hour mode: the power-up hours register goes back with bits 7-6 clear.
        "W 68 02",
        "R 68 1: 00",
        "W 68 02 00",
        // 2099-12-31: year, century bit cleared beside the month, month, date.
        "W 68 06 99",
        "W 68 05",
        "R 68 1: 01",
        "W 68 05 01",
        "W 68 05",
        "R 68 1: 01",
        "W 68 05 12",
        "W 68 04 31",
        // weekday 7
        "W 68 03 07",
        // 23:59:50, seconds first, the hour after asking the mode
        "W 68 00 50",
        "W 68 01 59",
        "W 68 02",
        "R 68 1: 00",
        "W 68 02 23",
        // the report: weekday
        "W 68 03",
        "R 68 1: 07",
        // calendar: century and year, month, date
        "W 68 05",
        "R 68 1: 12",
        "W 68 06",
        "R 68 1: 99",
        "W 68 05",
        "R 68 1: 12",
        "W 68 04",
        "R 68 1: 31",
        // time: the mode, the hour, the minute, the second
        "W 68 02",
        "R 68 1: 23",
        "W 68 02",
        "R 68 1: 23",
        "W 68 01",
        "R 68 1: 59",
        "W 68 00",
        "R 68 1: 50",
        // temperature: start a conversion, then whole degrees and quarters
        "W 68 0e",
        "R 68 1: 1c",
        "W 68 0e 3c",
        "W 68 11",
        "R 68 1: 19",
        "W 68 12",
        "R 68 1: 40",
    };
    std::vector<std::string> got = lines_of_file(transcript);
    ASSERT_GE(got.size(), expected.size());
    got.resize(expected.size());
    EXPECT_EQ(got, expected);
}

// SIGINT inside the driver's 100 ms conversion wait: the transcript shows
// the moment the conversion was started (the write of the control register),
// and the signal follows at once. The report in progress gets no temperature
// line and the stop follows without another transfer. A signal that a busy
// machine delivers only after the wait shows as a whole report; then the
// run is repeated, and every run must still stop cleanly.
TEST(ClockDemo, StopInsideTheTemperatureWait) {
    const std::string partial = kStartup + "Day  7\r\n"
                                           "Calendar 2099 12 31\r\n"
                                           "hour : 23 : 59 : 50 \r\n";
    bool landed_in_wait = false;
    for (int attempt = 0; attempt < 5 && !landed_in_wait; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        const testsupport::TempDir dir("clock-e2e");
        const std::string transcript = dir.file("transcript");
        Child child = start({"--transcript", transcript});
        const auto deadline = Clock::now() + 10s;
        while (testsupport::read_file(transcript).find("W 68 0e 3c") == std::string::npos) {
            ASSERT_LT(Clock::now(), deadline) << "no conversion was started";
            ::usleep(500);
        }
        const Result r = interrupt(child);
        expect_clean_stop(r);
        if (r.out == kStartup + kFirstReport + kStop)
            continue; // the signal came after the wait
        EXPECT_EQ(r.out, partial + kStop);
        landed_in_wait = true;
        // The temperature registers are still read; nothing after them.
        const std::vector<std::string> lines = lines_of_file(transcript);
        ASSERT_GE(lines.size(), 5U);
        EXPECT_EQ(lines[lines.size() - 5], "W 68 0e 3c");
        EXPECT_EQ(lines[lines.size() - 4], "W 68 11");
        EXPECT_EQ(lines[lines.size() - 2], "W 68 12");
    }
    EXPECT_TRUE(landed_in_wait) << "SIGINT never reached the program inside the wait";
}

// ---- The held start-up -----------------------------------------------------

TEST(ClockDemo, StopWhileTheStartUpIsHeld) {
    struct Case {
        const char *name;
        std::vector<std::string> board;
        std::string out; // up to the hold
    };
    const Case cases[] = {
        {"short word",
         {"--issue", "abc\n"},
         "USE_DEV_LIB \r\nCurrent environment: abc\n\r\nUnrecognizable\r\n" + kHeld},
        {"blank first",
         {"--issue", " Raspbian"},
         "USE_DEV_LIB \r\nCurrent environment: \r\nUnrecognizable\r\n" + kHeld},
        {"no /etc/issue", {"--no-issue"}, "USE_DEV_LIB \r\nCurrent environment: " + kHeld},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const testsupport::TempDir dir("clock-e2e");
        const std::string transcript = dir.file("transcript");
        std::vector<std::string> board = c.board;
        board.insert(board.end(), {"--transcript", transcript});
        Child child = start(board);
        ASSERT_TRUE(child.wait_for_stdout(kHeld, 10s)) << child.out();
        // Held: nothing more comes.
        EXPECT_FALSE(child.wait_for_stdout("DEV I2C", 300ms)) << child.out();
        std::chrono::milliseconds took{};
        const Result r = interrupt(child, &took);
        EXPECT_EQ(r.out, c.out + kStop);
        expect_clean_stop(r);
        EXPECT_LT(took.count(), kStopBoundMs);
        EXPECT_EQ(lines_of_file(transcript), std::vector<std::string>{}) << "the bus was used";
    }
}

// ---- Bus failures ----------------------------------------------------------

TEST(ClockDemo, BusDeviceThatCannotBeOpenedEndsWithStatusOne) {
    struct Case {
        const char *fault;
        const char *error_text;
    };
    for (const Case c : {Case{"open-enoent", "No such file or directory"},
                         Case{"open-eacces", "Permission denied"}}) {
        SCOPED_TRACE(c.fault);
        Child child = start({"--fault", c.fault});
        const Result r = child.wait(10s);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, kStartup + "Failed to open i2c device\r\n");
        EXPECT_EQ(r.err, std::string("Failed to open i2c device.\n: ") + c.error_text + "\n");
    }
}

TEST(ClockDemo, RefusedAddressEndsWithStatusOne) {
    Child child = start({"--fault", "slave-ebusy"});
    const Result r = child.wait(10s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, kStartup + "Failed to access bus.\n");
    EXPECT_EQ(r.err, "");
}

TEST(ClockDemo, FailingTransfersGiveReportsOfZeros) {
    const std::string zeros = "Day  0\r\n"
                              "Calendar 2000 0 0\r\n"
                              "hour : 0 : 0 : 0 \r\n"
                              "temperature : 0.00 Celsius\r\n"
                              "\r\n";
    for (const char *fault : {"xfer-eio", "short-read"}) {
        SCOPED_TRACE(fault);
        Child child = start({"--fault", fault});
        ASSERT_TRUE(child.wait_for_stdout(kReportEnd, 10s, 2)) << child.out();
        const Result r = interrupt(child);
        EXPECT_EQ(r.out, kStartup + zeros + zeros + kStop);
        expect_clean_stop(r);
    }
}

} // namespace
