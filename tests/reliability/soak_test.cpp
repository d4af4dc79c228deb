// Soak: with the chip running two million times faster than real time,
// clock_demo reports its way through more than two years of chip time -
// 2100-02-29 as the chip counts it, 2100-12-31 into 2101-01-01 - while every
// report stays in range and on the chip's calendar, and the program's
// descriptors and resident memory stay flat.
#include "board_run.h"
#include "report_check.h"
#include "subprocess.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long rss_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

// The driver reads the chip one register per transaction, weekday first,
// then year, month and date, then the time. A report taken as midnight
// passes can pair the old weekday with the new date, or the old month or
// year with the new date; the time, read last, then shows just after
// midnight.
bool just_after_midnight(const reliability::Report &r) { return r.hour == 0 && r.minute < 10; }

int weekday_before(int weekday) { return weekday == 1 ? 7 : weekday - 1; }

// The weekday of a report read across midnight may be the day before's.
// When the date reads as the 1st, the month and year may be the old ones
// too, so the day that really began is either this 1st or the 1st of the
// following month.
bool torn_weekday(const reliability::Report &r) {
    if (r.day == weekday_before(reliability::chip_weekday(r.year, r.month, r.date)))
        return true;
    if (r.date != 1)
        return false;
    const int year = r.month == 12 ? r.year + 1 : r.year;
    const int month = r.month == 12 ? 1 : r.month + 1;
    const int began = reliability::chip_weekday(year, month, 1);
    return r.day == began || r.day == weekday_before(began);
}

long day_number(const reliability::Report &r) {
    return reliability::chip_days_since_start(r.year, r.month, r.date);
}

TEST(Soak, TwoYearsOfChipTimeStayInRangeAndFlat) {
    auto child = testsupport::Child::spawn(reliability::clock_demo_on_board(
        {"--speed", "2000000", "--conv-ms", "1", "--temperature", "-5.75"}));
    const pid_t pid = child.pid();

    reliability::Expectation expect;
    expect.startup = reliability::accepted_startup("Raspbian");
    expect.require_stop = false;
    expect.temperature = "-5.75";

    int baseline_fds = -1;
    long baseline_rss = -1;
    int max_fds = -1;
    long max_rss = -1;
    bool reached_end = false;
    const auto deadline = Clock::now() + 150s;
    for (int reports = 1; Clock::now() < deadline; ++reports) {
        ASSERT_TRUE(child.wait_for_stdout("Celsius", 10s, reports))
            << "report " << reports << " did not come\n"
            << reliability::visible(child.out());
        const int fds = testsupport::open_fd_count(pid);
        const long rss = rss_kb(pid);
        if (reports == 3) {
            baseline_fds = fds;
            baseline_rss = rss;
        } else if (reports > 3) {
            max_fds = std::max(max_fds, fds);
            max_rss = std::max(max_rss, rss);
        }
        const auto t = reliability::read_output(child.out(), expect);
        ASSERT_EQ(t.error, "") << reliability::visible(child.out());
        const auto &last = t.reports.back();
        if (last.complete && last.year >= 2102) {
            reached_end = true;
            break;
        }
    }
    child.send(SIGINT);
    const testsupport::Result r = child.wait(15s);
    ASSERT_TRUE(reached_end) << "the chip did not reach 2102 in time\n"
                             << reliability::visible(r.out);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");

    expect.require_stop = true;
    const auto t = reliability::read_output(r.out, expect);
    ASSERT_EQ(t.error, "") << reliability::visible(r.out);

    // Every report's weekday follows from its date on the chip's calendar
    // (2099-12-31 was weekday 7), and dates never go backwards.
    long latest = -1;
    bool saw_leap_february = false;
    bool saw_2101 = false;
    bool saw_late_2100 = false;
    for (std::size_t i = 0; i < t.reports.size(); ++i) {
        const auto &rep = t.reports[i];
        if (!rep.complete)
            continue;
        SCOPED_TRACE("report " + std::to_string(i + 1) + ": " + std::to_string(rep.year) + "-" +
                     std::to_string(rep.month) + "-" + std::to_string(rep.date) + " " +
                     std::to_string(rep.hour) + ":" + std::to_string(rep.minute) + ", weekday " +
                     std::to_string(rep.day));
        const long day = day_number(rep);
        const int want = reliability::chip_weekday(rep.year, rep.month, rep.date);
        if (!(just_after_midnight(rep) && torn_weekday(rep))) {
            EXPECT_EQ(rep.day, want);
        }
        if (!(just_after_midnight(rep) && rep.date == 1)) {
            EXPECT_GE(day, latest) << "the date went backwards";
            latest = std::max(latest, day);
        }
        saw_leap_february = saw_leap_february || (rep.year == 2100 && rep.month >= 3);
        saw_late_2100 = saw_late_2100 || (rep.year == 2100 && rep.month == 12);
        saw_2101 = saw_2101 || rep.year == 2101;
    }
    EXPECT_TRUE(saw_leap_february) << "no report after 2100-02-29";
    EXPECT_TRUE(saw_late_2100 || saw_2101) << "no report across 2100-12-31";
    EXPECT_TRUE(saw_2101);

    ASSERT_GT(baseline_fds, 0);
    EXPECT_EQ(max_fds, baseline_fds) << "descriptors grew";
    ASSERT_GT(baseline_rss, 0);
    EXPECT_LE(max_rss - baseline_rss, RSS_GROWTH_LIMIT_KB)
        << "resident memory grew from " << baseline_rss << " kB to " << max_rss << " kB";
    std::printf("%zu reports, descriptors %d, resident %ld -> %ld kB\n", t.reports.size(),
                baseline_fds, baseline_rss, max_rss);
}

} // namespace
