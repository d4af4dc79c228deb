// The benchmark's readers of traces and its order statistics: a wrong cut
// between reports or a wrong rank would print plausible but false figures.
#include "clock_traces.h"
#include "drift_traces.h"
#include "stats.h"
#include "traces.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <vector>

namespace bench {
namespace {

// As on the board: the open reaches the kernel, so bus calls can be told
// from the rest by their descriptor; a call split by a signal is counted
// once.
TEST(ParseStrace, CutsReportsAndTellsBusCallsByTheOpenedDescriptor) {
    std::istringstream trace(
        R"(2001  execve("./clock_demo", ["./clock_demo"], 0x7ffd /* 20 vars */) = 0
2001  openat(AT_FDCWD, "/dev/i2c-0", O_RDWR) = 3
2001  ioctl(3, I2C_SLAVE, 0x68)         = 0
2001  write(3, "\x02\x17", 2)           = 2
2001  write(1, "Day  7\r\nCalendar 2099 12 31\r\nhou"..., 80) = 80
2001  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, {tv_sec=5, tv_nsec=0}, NULL) = 0
2001  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, {tv_sec=5, tv_nsec=1000000},  <unfinished ...>
2001  --- SIGWINCH {si_signo=SIGWINCH, si_code=SI_KERNEL} ---
2001  <... clock_nanosleep resumed>NULL) = 0
2001  write(3, "\x03", 1)               = 1
2001  read(3, "\x07", 1)                = 1
2001  write(1, "Day  7\r\nCalendar 2099 12 31\r\nhou"..., 80) = 80
2001  write(3, "\x03", 1)               = 1
2001  write(1, "Day  1\r\nCalendar 2100 1 1\r\nhour "..., 76) = 76
2001  write(3, "\x03", 1)               = 1
+++ exited with 0 +++
)");
    const StraceReports r = parse_strace(trace);
    EXPECT_TRUE(r.bus_seen);
    ASSERT_EQ(r.windows.size(), 2u); // the third report never completes
    const SyscallWindow &first = r.windows[0];
    EXPECT_EQ(first.total, 5);
    EXPECT_EQ(first.bus, 2);
    EXPECT_EQ(first.by_name.at("clock_nanosleep"), 2);
    EXPECT_EQ(first.by_name.at("write"), 1);
    EXPECT_EQ(first.by_name.at("write (bus)"), 1);
    EXPECT_EQ(first.by_name.at("read (bus)"), 1);
    EXPECT_EQ(r.windows[1].total, 2);
    EXPECT_EQ(r.windows[1].bus, 1);
}

// As on the emulated board, or when the open failed: no descriptor is the
// bus, and lines without a process id are read as well.
TEST(ParseStrace, WithoutASuccessfulOpenNoCallIsTheBus) {
    std::istringstream trace(
        R"(openat(AT_FDCWD, "/dev/i2c-0", O_RDWR) = -1 ENOENT (No such file or directory)
write(1, "Day  7\r\n", 8)        = 8
write(3, "\x03", 1)               = 1
getpid()                          = 77
write(1, "Day  7\r\n", 8)        = 8
)");
    const StraceReports r = parse_strace(trace);
    EXPECT_FALSE(r.bus_seen);
    ASSERT_EQ(r.windows.size(), 1u);
    EXPECT_EQ(r.windows[0].total, 3);
    EXPECT_EQ(r.windows[0].bus, 0);
    EXPECT_EQ(r.windows[0].by_name.at("write"), 2);
}

TEST(ParseTranscript, CountsTransactionsFromOneWeekdayReadToTheNext) {
    // The set-up's weekday write "W 68 03 07" starts no report.
    std::istringstream transcript("W 68 03 07\nW 68 00 50\n"
                                  "W 68 03\nR 68 1: 07\nW 68 0e\nR 68 1: 1c\nW 68 0e 3c\n"
                                  "W 68 03\nR 68 1: 07\n"
                                  "W 68 03\nR 68 1: !EIO\n");
    EXPECT_EQ(parse_transcript(transcript), (std::vector<int>{5, 2}));
}

TEST(TranscriptTotals, CountsAnAddressBytePerMessageAndTheBytesMovedNotTheLengths) {
    // A 7-byte combined read (2 + 1 + 7), a plain write (1 + 2), a byte read
    // that failed (1 + 0), a write of no bytes (1) and an unanswered one.
    std::istringstream transcript("W 68 00 ; R 68 7: 59 59 23 07 31 12 99\n"
                                  "W 68 0e 1c\n"
                                  "R 68 1: !EIO\n"
                                  "W 68\n"
                                  "W 50 00 !ENXIO\n");
    const TranscriptTotals t = transcript_totals(transcript);
    EXPECT_EQ(t.transactions, 5);
    EXPECT_EQ(t.bytes, 10 + 3 + 1 + 1 + 2);
}

TEST(Summary, MedianAndNearestRankPercentile) {
    struct Case {
        std::vector<double> values;
        double median, p99, worst;
    };
    std::vector<double> hundred;
    for (int i = 100; i >= 1; --i)
        hundred.push_back(i);
    const std::vector<Case> cases{
        {{3, 1, 2}, 2, 3, 3},
        {{4, 1, 3, 2}, 2.5, 4, 4},
        {hundred, 50.5, 99, 100}, // p99 of 100 runs is not the worst one
        {{7}, 7, 7, 7},
    };
    for (const auto &c : cases) {
        const Summary s = summarize(c.values);
        EXPECT_DOUBLE_EQ(s.median, c.median);
        EXPECT_DOUBLE_EQ(s.p99, c.p99);
        EXPECT_DOUBLE_EQ(s.worst, c.worst);
    }
}

// The times the ds3231ctl rows compute their alignment from: a wrong
// register, century bit or stamp would shift every figure.
TEST(ClockTraces, TimeWritesAndReadsGiveTheirStampAndTheChipTime) {
    const auto w = time_write("@1797918067.000123456 W 68 00 07 41 05 02 22 12 26");
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->at_ns, 1797918067000123456LL);
    EXPECT_EQ(w->seconds, 1797918067LL); // 2026-12-22T05:41:07Z
    // The century bit in the month register: 2100-02-28T23:59:59Z.
    const auto c = time_write("@1.500000000 W 68 00 59 59 23 07 28 82 00");
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->seconds, 4107542399LL);
    EXPECT_EQ(c->at_ns, 1500000000LL);
    const auto r = time_read("@1797918068.250000000 W 68 00 ; R 68 7: 08 41 05 02 22 12 26");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->seconds, 1797918068LL);
    EXPECT_EQ(r->at_ns, 1797918068250000000LL);
    // Not the time registers, not whole, failed, or without a stamp.
    for (const char *line : {"@1.000000000 W 68 0e 1c", "@1.000000000 W 68 00 07 41 05 02 22 12",
                             "@1.000000000 W 68 00 07 41 05 02 22 12 26 !EIO",
                             "W 68 00 07 41 05 02 22 12 26", "@1.000000000 W 68 00 ; R 68 1: 07"}) {
        EXPECT_FALSE(time_write(line).has_value()) << line;
        EXPECT_FALSE(time_read(line).has_value()) << line;
    }
}

TEST(ClockTraces, ClockSetGivesTheValueAndTheTimeOfTheRequest) {
    const auto s = clock_set("C clock_settime 1797930949.000188057 @1797930949.000287222");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->value_ns, 1797930949000188057LL);
    EXPECT_EQ(s->at_ns, 1797930949000287222LL);
    const auto t = clock_set("C settimeofday 100.000500000 @99.000000001");
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->value_ns, 100000500000LL);
    EXPECT_EQ(t->at_ns, 99000000001LL);
    // A step by an offset from the host's time of it.
    const auto back = clock_set("C adjtimex -1.250000000 @99.000000001");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->value_ns, 97750000001LL);
    const auto ahead = clock_set("C clock_adjtime +0.000000120 @99.000000001");
    ASSERT_TRUE(ahead.has_value());
    EXPECT_EQ(ahead->value_ns, 99000000121LL);
    // A frequency change sets no time.
    EXPECT_FALSE(clock_set("C adjtimex modes 0x2 @99.000000001").has_value());
    EXPECT_FALSE(clock_set("C clock_settime 100.000500000").has_value());
}

// A drift run's output in a pipe, as the tool prints it: the lines still
// measuring and the chip's state are no drift.
TEST(DriftTraces, ProgressLinesAndTheResultAreThePointsInOrder) {
    std::istringstream out("1 s: measuring (1 samples)\n"
                           "62 s: +1.694 ± 0.566 ppm (62 samples)\n"
                           "122 s: -0.527 ± 0.420 ppm (122 samples)\n"
                           "drift: +1.275 ± 0.117 ppm (95 %) over 1801 s, 1802 samples from the "
                           "square wave's edges\n"
                           "temperature 23.25 °C, aging offset 0\n");
    const std::vector<DriftPoint> p = parse_drift_text(out);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_DOUBLE_EQ(p[0].t_s, 62);
    EXPECT_DOUBLE_EQ(p[0].ppm, 1.694);
    EXPECT_DOUBLE_EQ(p[0].uncertainty_ppm, 0.566);
    EXPECT_EQ(p[0].samples, 62);
    EXPECT_DOUBLE_EQ(p[1].ppm, -0.527);
    EXPECT_DOUBLE_EQ(p[2].t_s, 1801);
    EXPECT_DOUBLE_EQ(p[2].ppm, 1.275);
    EXPECT_DOUBLE_EQ(p[2].uncertainty_ppm, 0.117);
    EXPECT_EQ(p[2].samples, 1802);
}

// The stated uncertainty is not monotone: the time is when it first stays
// within the target, never its first dip.
TEST(DriftTraces, TimeWithinIsWhenTheUncertaintyStaysWithinTheTarget) {
    struct Case {
        const char *what;
        std::vector<double> uncertainties; // at 60, 120, 180, ... s
        std::optional<double> within;
    };
    const std::vector<Case> cases{
        {"falls and stays", {0.30, 0.15, 0.09, 0.08}, 180},
        {"dips, rises, then stays", {0.30, 0.09, 0.12, 0.10, 0.07}, 240},
        {"within from the start", {0.05, 0.04}, 60},
        {"dips but ends beyond", {0.30, 0.09, 0.11}, std::nullopt},
        {"never within", {0.30, 0.20}, std::nullopt},
        {"no points", {}, std::nullopt},
    };
    for (const Case &c : cases) {
        std::vector<DriftPoint> points;
        for (std::size_t i = 0; i < c.uncertainties.size(); ++i)
            points.push_back({60.0 * static_cast<double>(i + 1), 1.3, c.uncertainties[i], 60});
        EXPECT_EQ(time_within(points, 0.1), c.within) << c.what;
    }
}

// Three readings half an hour apart: the user's drift from the two ends is
// their offsets' change over the span the tool states.
TEST(DriftTraces, CompareReadingsGiveTheDriftOfTheirEnds) {
    std::istringstream out("-0.266 ms\n+2.072 ms\n+4.417 ms\n"
                           "drift: +1.30 ± 0.077 ppm (95 %) over 3601.0 s (3 samples)\n"
                           "suggested aging offset: 13 (now 0): ds3231ctl aging 13\n");
    const CompareReadings r = parse_compare_text(out);
    EXPECT_EQ(r.offsets_ms, (std::vector<double>{-0.266, 2.072, 4.417}));
    ASSERT_TRUE(r.fit.has_value());
    EXPECT_DOUBLE_EQ(r.fit->ppm, 1.30);
    EXPECT_DOUBLE_EQ(r.fit->uncertainty_ppm, 0.077);
    EXPECT_DOUBLE_EQ(r.fit->t_s, 3601.0);
    const auto ppm = ends_ppm(r);
    ASSERT_TRUE(ppm.has_value());
    EXPECT_NEAR(*ppm, (4.417 + 0.266) / 3601.0 * 1e3, 1e-12);

    std::istringstream one("+0.120 ms\n");
    EXPECT_FALSE(ends_ppm(parse_compare_text(one)).has_value());
}

} // namespace
} // namespace bench
