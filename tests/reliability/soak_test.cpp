// Soak: with the chip running two million times faster than the board's
// time, and the board's time ten times the host's (a report every tenth of
// a host second), clock_demo reports its way through more than two years
// of chip time -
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
#include <optional>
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

// The driver reads the chip one register per transaction, in this order:
// the weekday, the month register for the century bit, the year, the month,
// the date, then the time. A report whose reads straddle a midnight takes a
// first part of these from the old day and the rest from the new one. At
// this speed the first report always does (the chip is set ten chip seconds,
// five microseconds, before midnight), and a later one may when a midnight
// falls inside its reads.
int weekday_before(int weekday) { return weekday == 1 ? 7 : weekday - 1; }

struct Day {
    int year, month, date;
};

// The day that began during the reads of a report whose fields do not fit
// one day, if some split of the read order explains them; nothing if none
// does.
std::optional<Day> torn_across_midnight(const reliability::Report &r) {
    // The weekday, read first, is the old day's.
    const auto fits = [&r](const Day &d) {
        return r.day == weekday_before(reliability::chip_weekday(d.year, d.month, d.date));
    };
    // Every other field from the new day.
    if (const Day read{r.year, r.month, r.date}; fits(read))
        return read;
    if (r.date != 1)
        return std::nullopt;
    // A new month: the date is new; the century bit, the year and the month,
    // read before it in that order, may be old from some point on.
    // 2099 into 2100 with only the century bit old reads as 2000.
    if (r.year == 2000 && r.month == 1 && fits(Day{2100, 1, 1}))
        return Day{2100, 1, 1};
    const Day next = r.month < 12 ? Day{r.year, r.month + 1, 1} : Day{r.year + 1, 1, 1};
    if (fits(next))
        return next;
    return std::nullopt;
}

TEST(Soak, TwoYearsOfChipTimeStayInRangeAndFlat) {
    auto child = testsupport::Child::spawn(reliability::clock_demo_on_board(
        {"--speed", "2000000", "--time-scale", "10", "--conv-ms", "1", "--temperature", "-5.75"}));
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
    std::size_t torn = 0;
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
        Day day{rep.year, rep.month, rep.date};
        if (rep.day != reliability::chip_weekday(rep.year, rep.month, rep.date)) {
            const auto began = torn_across_midnight(rep);
            ASSERT_TRUE(began.has_value())
                << "the weekday fits neither the date nor a read across midnight";
            day = *began;
            ++torn;
        }
        const long number = reliability::chip_days_since_start(day.year, day.month, day.date);
        EXPECT_GE(number, latest) << "the date went backwards";
        latest = std::max(latest, number);
        saw_leap_february = saw_leap_february || (rep.year == 2100 && rep.month >= 3);
        saw_late_2100 = saw_late_2100 || (rep.year == 2100 && rep.month == 12);
        saw_2101 = saw_2101 || rep.year == 2101;
    }
    // A weekday off by one on every report is a fault, not a torn read:
    // midnights fall inside only a few reports' reads.
    EXPECT_LE(torn, 1 + t.reports.size() / 4) << "reports read as torn across midnight";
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
