// The chip's other writers: the kernel's eleven-minute mode under
// --kernel-driver while the board's clock is synchronized, and the writes
// of another program (--foreign-write), both found in the transcript at
// their board instants and on the chip read afterwards. The run's start
// (EMUBOARD_EPOCH) is given on a whole second, so that each write's board
// time since the start is its stamp less that second.
#include "probe_words.h"
#include "scratch.h"
#include "subprocess.h"

#include <gtest/gtest.h>

#include <time.h>

#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using emuboard_test::Words;
using emuboard_test::words_of;

constexpr long long kS = 1'000'000'000;

long long host_clock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<long long>(ts.tv_sec) * kS + ts.tv_nsec;
}

struct BoardRun {
    long long start_real = 0; // the run's start on the realtime clock, a whole second
    std::vector<Words> transcript, out;
};

// `script` run by sh on the board, $P the probe.
BoardRun on_board(const std::vector<std::string> &options, const std::string &script) {
    const testsupport::TempDir dir{"other-writers"};
    BoardRun run;
    run.start_real = host_clock(CLOCK_REALTIME) / kS * kS;
    const std::string epoch = "EMUBOARD_EPOCH=" + std::to_string(host_clock(CLOCK_MONOTONIC)) +
                              " " + std::to_string(run.start_real) + " " +
                              std::to_string(host_clock(CLOCK_BOOTTIME));
    std::vector<std::string> argv{EMUBOARD_LAUNCHER, "--state",       dir.file("chip"),
                                  "--transcript",    dir.file("log"), "--transcript-times"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--", "sh", "-c", script});
    const auto r =
        testsupport::run(argv, {epoch, std::string("P=") + SQW_PROBE}, std::chrono::seconds(120));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    run.out = words_of(r.out);
    run.transcript = words_of(testsupport::read_file(dir.file("log")));
    return run;
}

// "@S.N" in nanoseconds.
long long stamp(const std::string &word) {
    const auto dot = word.find('.');
    return std::stoll(word.substr(1, dot - 1)) * kS + std::stoll(word.substr(dot + 1));
}

unsigned bcd(const std::string &hex) {
    const unsigned v = std::stoul(hex, nullptr, 16);
    return (v >> 4U) * 10 + (v & 0x0FU);
}

// Seconds since the epoch of seven time registers (24-hour mode, 20xx).
long long time_of(const Words &w, std::size_t first) {
    tm t{};
    t.tm_sec = static_cast<int>(bcd(w.at(first)));
    t.tm_min = static_cast<int>(bcd(w.at(first + 1)));
    t.tm_hour = static_cast<int>(bcd(w.at(first + 2)));
    t.tm_mday = static_cast<int>(bcd(w.at(first + 4)));
    t.tm_mon = static_cast<int>(bcd(w.at(first + 5))) - 1;
    t.tm_year = static_cast<int>(bcd(w.at(first + 6))) + 100;
    return timegm(&t);
}

// Lines of a writer ("K" or "O"): the stamp, then the words from "W" on.
std::vector<Words> by(const BoardRun &run, const std::string &who) {
    std::vector<Words> lines;
    for (const auto &w : run.transcript)
        if (w.size() > 2 && w[1] == who)
            lines.push_back(w);
    return lines;
}

struct KernelCase {
    const char *sync;
    bool (*synced_at)(long long board_s);
};

void PrintTo(const KernelCase &c, std::ostream *os) { *os << c.sync; }

class KernelMode : public ::testing::TestWithParam<KernelCase> {};

// Two board hours at 3600 times: a write every 660 s of the synchronized
// stretches, each half a second into a second and writing the next one.
TEST_P(KernelMode, WritesTheSystemTimeEvery660sWhileSynchronized) {
    const KernelCase c = GetParam();
    const BoardRun run =
        on_board({"--time-scale", "3600", "--kernel-driver", "--clock-sync", c.sync},
                 "$P r:0f:1 && $P sleep:7300000 r:00:7");
    const auto kernel = by(run, "K");
    ASSERT_FALSE(run.transcript.empty());
    const long long last = stamp(run.transcript.back()[0]); // the final read
    // Each write is due half a second into its period.
    const long long periods = (last - run.start_real - kS / 2) / (660 * kS);
    ASSERT_GE(periods, 10); // the run lasted past the tenth
    std::set<long long> expected;
    std::set<long long> seen;
    for (long long k = 1; k <= periods; ++k)
        if (c.synced_at(k * 660))
            expected.insert(k);
    for (const auto &w : kernel) {
        SCOPED_TRACE(w[0]);
        ASSERT_EQ(w.size(), 12U);
        EXPECT_EQ(w[2] + w[3] + w[4], "W6800");
        const long long since = stamp(w[0]) - run.start_real;
        EXPECT_EQ(since % (660 * kS), kS / 2); // the second's start plus half a second
        seen.insert(since / (660 * kS));
        EXPECT_EQ(time_of(w, 5), stamp(w[0]) / kS + 1); // the next second
    }
    // The final read's stamp is taken as its transaction ran, which a
    // loaded host makes board seconds later than the moment it took the
    // chip: a write due in the last period may be after that moment.
    std::set<long long> before_last = expected;
    before_last.erase(periods);
    EXPECT_TRUE(seen == expected || seen == before_last)
        << "seen " << ::testing::PrintToString(seen) << ", due "
        << ::testing::PrintToString(expected);
    EXPECT_EQ(kernel.size(), seen.size()); // each once
    // The chip runs on from the last write: half a second ahead of the
    // clock at the final read; never written, in its power-up year.
    ASSERT_FALSE(run.out.empty());
    const Words &read = run.out.back();
    ASSERT_EQ(read.at(0), "r");
    if (expected.empty())
        EXPECT_EQ(read.at(7), "00");
    else
        EXPECT_NEAR(static_cast<double>(time_of(read, 1)), static_cast<double>(last) / kS + 0.5,
                    1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Schedules, KernelMode,
    ::testing::Values(KernelCase{"synced", [](long long) { return true; }},
                      KernelCase{"synced,unsynced@1h", [](long long s) { return s < 3600; }},
                      KernelCase{"unsynced,synced@1h", [](long long s) { return s >= 3600; }},
                      KernelCase{"synced,unsynced@30m,synced@1h",
                                 [](long long s) { return s < 1800 || s >= 3600; }},
                      KernelCase{"unsynced", [](long long) { return false; }}),
    [](const auto &param) { return "case" + std::to_string(param.index); });

TEST(KernelMode, NoneWithoutTheKernelDriver) {
    const BoardRun run = on_board({"--time-scale", "3600", "--clock-sync", "synced"},
                                  "$P r:0f:1 && $P sleep:1400000 r:00:7");
    EXPECT_TRUE(by(run, "K").empty());
}

// Each kind of write lands once at its board time, whichever of several
// processes touches the chip next.
TEST(ForeignWrite, EachKindLandsOnceAtItsTime) {
    const BoardRun run = on_board(
        {"--time-scale", "200", "--foreign-write", "control@120=0x04,time@600=+1.5,aging@300=-3"},
        "$P w:00:00:00:00:01:01:01:00 r:0e:3 sleep:200000 && $P r:0e:3 sleep:200000 && "
        "$P r:0e:3 sleep:250000 && $P r:00:7 r:0e:3");
    const auto other = by(run, "O");
    ASSERT_EQ(other.size(), 3U);
    EXPECT_EQ(stamp(other[0][0]) - run.start_real, 120 * kS);
    EXPECT_EQ(other[0][2] + other[0][3] + other[0][4] + other[0][5], "W680e04");
    EXPECT_EQ(stamp(other[1][0]) - run.start_real, 300 * kS);
    EXPECT_EQ(other[1][2] + other[1][3] + other[1][4] + other[1][5], "W6810fd");
    EXPECT_EQ(stamp(other[2][0]) - run.start_real, 600 * kS);
    ASSERT_EQ(other[2].size(), 12U);
    // The chip's time then (set to 2000-01-01 00:00:00 by the first
    // process), 1.5 s on, cut to its second.
    long long set_at = 0;
    for (const auto &w : run.transcript)
        if (w.size() > 4 && w[1] == "W" && w[3] == "00" && set_at == 0)
            set_at = stamp(w[0]);
    ASSERT_GT(set_at, 0);
    const long long shown = run.start_real + 600 * kS - set_at;
    // The set's stamp is taken as its transaction ran, which a loaded host
    // may make a second of this board's time later than the chip took it.
    EXPECT_NEAR(time_of(other[2], 5) - 946684800, (shown + 3 * kS / 2) / kS, 1);
    // The reads: control 1c before 120 s, 04 after; aging 00, then fd.
    std::vector<std::string> control;
    std::vector<std::string> aging;
    for (const auto &w : run.out)
        if (w.at(0) == "r" && w.size() == 4) {
            control.push_back(w[1]);
            aging.push_back(w[3]);
        }
    EXPECT_EQ(control, (std::vector<std::string>{"1c", "04", "04", "04"}));
    EXPECT_EQ(aging, (std::vector<std::string>{"00", "00", "fd", "fd"}));
}

} // namespace
