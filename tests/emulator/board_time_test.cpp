// The board's own time (--time-scale) through a program on it (sqw_probe):
// every clock it reads, every kind of wait (the timers' signals and
// threads among them), a timerfd's expirations and the INT/SQW line's
// event stamps lie on one time line that runs X times the host's, and the
// host spends 1/X of the board's waits.
#include "probe_words.h"
#include "scratch.h"
#include "subprocess.h"

#include <gtest/gtest.h>

#include <sys/timex.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using emuboard_test::Words;
using emuboard_test::words_of;
using Clock = std::chrono::steady_clock;

constexpr long long kMs = 1'000'000;
constexpr long long kS = 1000 * kMs;
// What a loaded machine or qemu may add to one step, in host time.
constexpr long long kHostSlack = 500 * kMs;
// Host time each wait takes.
constexpr long long kHostWaitMs = 200;

const char *const kWaits[] = {"nanosleep", "rel",        "abs",     "realabs", "poll",
                              "ppoll",     "select",     "pselect", "epoll",   "usleep",
                              "timerfd",   "timerfdabs", "alarm",   "itimer",  "posix",
                              "posixabs",  "posixthread"};

// The board time a wait of `ms` by `kind` lasts: alarm counts whole seconds.
long long wait_length_ms(const std::string &kind, long long ms) {
    return kind == "alarm" ? (ms + 999) / 1000 * 1000 : ms;
}
// The timer's first expiry and its interval, as armed by the probe.
std::pair<long long, long long> armed_ms(const std::string &kind, long long ms) {
    if (kind == "itimer" || kind == "posix")
        return {ms / 2, ms / 4};
    return {wait_length_ms(kind, ms), 0};
}

struct ProbeOutput {
    std::vector<Words> lines;
    long long host_ns = 0;
};

ProbeOutput on_board(const std::vector<std::string> &options,
                     const std::vector<std::string> &steps) {
    std::vector<std::string> argv{EMUBOARD_LAUNCHER, "--int-gpio", "5"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--");
    argv.push_back(SQW_PROBE);
    argv.insert(argv.end(), steps.begin(), steps.end());
    const auto start = Clock::now();
    const auto r = testsupport::run(argv, {}, std::chrono::seconds(120));
    ProbeOutput out;
    out.host_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    out.lines = words_of(r.out);
    return out;
}

long long num(const Words &w, std::size_t i) { return std::stoll(w.at(i)); }

class BoardTime : public ::testing::TestWithParam<int> {};

TEST_P(BoardTime, EveryClockWaitTimerAndEdgeStampIsOnOneTimeLine) {
    const long long x = GetParam();
    const long long wait_ms = kHostWaitMs * x; // board ms
    const long long board_slack = kHostSlack * x;
    std::vector<std::string> steps{"allclocks"};
    for (const char *kind : kWaits)
        steps.push_back(std::string("wait:") + kind + ":" + std::to_string(wait_ms));
    const long long period_ms = wait_ms / 4;
    steps.push_back("timer:" + std::to_string(period_ms) + ":4");
    steps.insert(steps.end(), {"w:0e:00", "w:00:00", "req:5", "events:6:5000", "allclocks"});
    const ProbeOutput r = on_board({"--time-scale", std::to_string(x)}, steps);

    std::vector<Words> all, waits, writes, events, timers;
    for (const auto &w : r.lines) {
        if (w[0] == "all")
            all.push_back(w);
        else if (w[0] == "wait")
            waits.push_back(w);
        else if (w[0] == "w")
            writes.push_back(w);
        else if (w[0] == "e")
            events.push_back(w);
        else if (w[0] == "timer")
            timers.push_back(w);
        else if (w[0] != "req")
            ADD_FAILURE() << "unexpected: " << w[0];
    }
    ASSERT_EQ(all.size(), 2U);
    ASSERT_EQ(waits.size(), std::size(kWaits));
    ASSERT_EQ(writes.size(), 2U);
    ASSERT_EQ(events.size(), 6U);
    ASSERT_EQ(timers.size(), 1U);

    // One reading of every clock: each kind agrees with its base, and the
    // offsets between the clocks hold from the first reading to the last.
    for (const auto &a : all) {
        const long long mono = num(a, 1), real = num(a, 2);
        EXPECT_NEAR(num(a, 4), mono, board_slack) << "MONOTONIC_RAW";
        EXPECT_NEAR(num(a, 5), mono, board_slack + 10 * kMs * x) << "MONOTONIC_COARSE";
        EXPECT_NEAR(num(a, 6), real, board_slack + 10 * kMs * x) << "REALTIME_COARSE";
        EXPECT_NEAR(num(a, 7), real, board_slack) << "gettimeofday";
        EXPECT_NEAR(num(a, 8), real, board_slack + kS) << "time";
    }
    EXPECT_NEAR(num(all[1], 2) - num(all[1], 1), num(all[0], 2) - num(all[0], 1), board_slack)
        << "REALTIME against MONOTONIC";
    EXPECT_NEAR(num(all[1], 3) - num(all[1], 1), num(all[0], 3) - num(all[0], 1), board_slack)
        << "BOOTTIME against MONOTONIC";
    const long long board_span = num(all[1], 1) - num(all[0], 1);

    // Each wait lasts its board time: never less, and not grossly more; a
    // timer read just after it was armed has its board time left (what
    // the host's rounding of its share adds at most) and its interval.
    long long waited = 0;
    for (const auto &w : waits) {
        const long long length = wait_length_ms(w[1], wait_ms) * kMs;
        const long long took = num(w, 3) - num(w, 2);
        EXPECT_GE(took, length) << w[1] << " woke early on the board's clock";
        EXPECT_LE(took, length + board_slack) << w[1];
        waited += took;
        if (w.size() > 4) {
            const auto [first_ms, interval_ms] = armed_ms(w[1], wait_ms);
            EXPECT_LE(num(w, 4), first_ms * kMs + 1000 * x) << w[1];
            EXPECT_GE(num(w, 4), first_ms * kMs - board_slack) << w[1];
            EXPECT_EQ(num(w, 5), interval_ms * kMs) << w[1];
        }
    }
    EXPECT_EQ(
        std::count_if(waits.begin(), waits.end(), [](const Words &w) { return w.size() > 4; }), 5);

    // The timer expired once per period of the time it ran.
    const Words &t = timers[0];
    const long long ran = num(t, 2) - num(t, 1);
    EXPECT_GE(num(t, 3), 4);
    EXPECT_NEAR(num(t, 3), ran / (period_ms * kMs), 1) << ran << " ns";

    // The square wave at 1 Hz, from the seconds write on: an edge every
    // half board second after it, rising at the odd ones; each stamped
    // before its wake-up, on the same clock.
    const long long w_before = num(writes[1], 1), w_after = num(writes[1], 2);
    for (std::size_t i = 0; i < events.size(); ++i) {
        const long long stamp = num(events[i], 2), woke = num(events[i], 5);
        const long long k = std::llround(static_cast<double>(stamp - w_before) / (500 * kMs));
        EXPECT_GE(k, 1) << "edge " << i;
        EXPECT_GE(stamp, w_before + k * 500 * kMs - 2) << "edge " << i;
        EXPECT_LE(stamp, w_after + k * 500 * kMs + 2) << "edge " << i;
        EXPECT_EQ(events[i][1], k % 2 == 1 ? "rising" : "falling") << "edge " << i;
        EXPECT_GE(woke, stamp) << "woken before the edge";
        EXPECT_LE(woke - stamp, board_slack) << "woken long after the edge";
        if (i > 0) { // half a second an edge, counting those a slow reader lost
            const long long edges = num(events[i], 3) - num(events[i - 1], 3);
            EXPECT_NEAR(stamp - num(events[i - 1], 2), edges * 500 * kMs, 2) << "edge " << i;
        }
    }

    // The host spent a 1/X of it: the waits were not cut short on the
    // host's clock either, and were not the host's own length.
    EXPECT_GE(r.host_ns, waited / x);
    EXPECT_LE(r.host_ns, board_span / x + 15 * kS);
}

// The board's system clock: a set by one process of the run is seen by the
// next one, and the clock follows the sync schedule: synchronized (adjtimex
// says so, with the frequency that cancels the drift) until 10 board
// minutes, then unsynchronized, running free at +1000 ppm.
TEST(BoardTimeSystemClock, SetsAreSharedAndTheScheduleDrivesTheClock) {
    std::vector<std::string> argv{EMUBOARD_LAUNCHER,
                                  "--time-scale",
                                  "600",
                                  "--system-drift-ppm",
                                  "1000",
                                  "--clock-sync",
                                  "synced,unsynced@10m",
                                  "--",
                                  "sh",
                                  "-c",
                                  std::string(SQW_PROBE) + " allclocks adjtimex settime:3600 && " +
                                      SQW_PROBE + " allclocks sleep:1200000 allclocks adjtimex"};
    const auto r = testsupport::run(argv, {}, std::chrono::seconds(60));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<Words> all, adj;
    for (const Words &w : words_of(r.out)) {
        if (w[0] == "all")
            all.push_back(w);
        if (w[0] == "adj")
            adj.push_back(w);
        if (w[0] == "set") {
            EXPECT_EQ(w.at(1), "0");
        }
    }
    ASSERT_EQ(all.size(), 3U) << r.out;
    ASSERT_EQ(adj.size(), 2U) << r.out;
    const auto offset = [&](std::size_t i) { return num(all[i], 2) - num(all[i], 1); };
    const auto between = [&](std::size_t i, std::size_t j) {
        return num(all[j], 1) - num(all[i], 1);
    };
    // The set of the first process, in the second: an hour ahead of what
    // the first read, less what passed between its read and its set (at
    // most all that passed between the two reads, however loaded the host).
    EXPECT_LE(offset(1) - offset(0), 3600 * kS + kMs);
    EXPECT_GE(offset(1) - offset(0), 3600 * kS - between(0, 1) - kMs);
    // Synchronized for the run's first 10 minutes, then free at +1000 ppm:
    // between the second and the third reads (20 minutes and more apart)
    // the clock ran free for all but at most those 10 minutes.
    const long long free_at_most = between(1, 2);
    const long long free_at_least = between(1, 2) - 600 * kS;
    EXPECT_LE(offset(2) - offset(1), free_at_most / 1000 + 5 * kMs);
    EXPECT_GE(offset(2) - offset(1), free_at_least / 1000 - 5 * kMs);
    // Synchronized, then not, as the kernel reports it.
    EXPECT_EQ(num(adj[0], 1), TIME_OK);
    EXPECT_EQ(num(adj[0], 2) & STA_UNSYNC, 0);
    EXPECT_EQ(num(adj[0], 4), -1000 * 65536);
    EXPECT_EQ(num(adj[1], 1), TIME_ERROR);
    EXPECT_NE(num(adj[1], 2) & STA_UNSYNC, 0);
    EXPECT_EQ(num(adj[1], 4), 0);
    EXPECT_GE(num(adj[1], 5), 500 * 500); // grown 500 us a second for 10 minutes and more
}

// The test's own reading of a profile (SECONDS[m|h] DEGREES lines, "#"
// comments, "repeat"): linear between points, held past the last unless it
// repeats.
double profile_at(const std::string &text, double t_s) {
    std::vector<std::pair<double, double>> points;
    bool repeat = false;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        if (line == "repeat") {
            repeat = true;
            continue;
        }
        std::istringstream words(line);
        std::string when;
        double degrees = 0;
        words >> when >> degrees;
        double seconds = std::stod(when);
        if (when.back() == 'm')
            seconds *= 60;
        if (when.back() == 'h')
            seconds *= 3600;
        points.emplace_back(seconds, degrees);
    }
    const double end = points.back().first;
    if (repeat && end > 0)
        t_s = std::fmod(t_s, end);
    if (t_s <= points.front().first)
        return points.front().second;
    for (std::size_t i = 1; i < points.size(); ++i)
        if (t_s <= points[i].first) {
            const auto [t0, v0] = points[i - 1];
            const auto [t1, v1] = points[i];
            return v0 + (v1 - v0) * (t_s - t0) / (t1 - t0);
        }
    return points.back().second;
}

// A step by an offset (clock_adjtime ADJ_SETOFFSET) moves the board's
// system clock as a set does, for the next process of the run too, by just
// the offset (whatever passed before the call), and is recorded with it.
TEST(BoardTimeSystemClock, AStepByAnOffsetMovesTheBoardsClockByIt) {
    const testsupport::TempDir dir("board-step");
    const std::string transcript = dir.file("bus.log");
    std::vector<std::string> argv{EMUBOARD_LAUNCHER,
                                  "--time-scale",
                                  "10",
                                  "--transcript",
                                  transcript,
                                  "--",
                                  "sh",
                                  "-c",
                                  std::string(SQW_PROBE) + " allclocks step:-3599750000000 && " +
                                      SQW_PROBE + " allclocks step:1250000000 allclocks"};
    const auto r = testsupport::run(argv, {}, std::chrono::seconds(60));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<Words> all;
    int steps = 0;
    for (const Words &w : words_of(r.out)) {
        if (w[0] == "all")
            all.push_back(w);
        if (w[0] == "step") {
            EXPECT_EQ(w.at(1), "0");
            ++steps;
        }
    }
    ASSERT_EQ(all.size(), 3U) << r.out;
    EXPECT_EQ(steps, 2);
    // REALTIME minus MONOTONIC, read together: moved by each offset alone.
    const auto offset = [&](std::size_t i) { return num(all[i], 2) - num(all[i], 1); };
    EXPECT_NEAR(offset(1) - offset(0), -3599750 * kMs, 5 * kMs);
    EXPECT_NEAR(offset(2) - offset(1), 1250 * kMs, 5 * kMs);
    std::ifstream log(transcript);
    std::vector<std::string> requests;
    for (std::string line; std::getline(log, line);)
        if (line.rfind("C ", 0) == 0)
            requests.push_back(line.substr(0, line.find(" @")));
    EXPECT_EQ(requests, (std::vector<std::string>{"C clock_adjtime -3599.750000000",
                                                  "C clock_adjtime +1.250000000"}));
}

// --temperature-profile: the chip's conversions measure the profile's
// temperature at their board time, interpolated, held past its end or
// repeated.
TEST(BoardTimeTemperature, ConversionsMeasureTheProfileAtTheirBoardTime) {
    struct Case {
        const char *profile;
        double at_5m, at_15m; // degrees C the conversions after 5 and 15 board minutes read
    };
    const Case cases[] = {
        {"0 20\n10m 40\n", 30, 40},
        {"# warming, then again\n0 20\n10m 40\nrepeat\n", 30, 30},
        {"0 -10\n7m -10\n23m 22\n", -10, 6},
    };
    const testsupport::TempDir dir{"board-time"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.profile);
        std::ofstream(dir.file("profile")) << c.profile;
        const ProbeOutput r = on_board(
            {"--time-scale", "600", "--temperature-profile", dir.file("profile")},
            {"epoch", "sleep:300000", "clocks", "w:0e:3c", "clocks", "sleep:1000", "r:11:2",
             "sleep:599000", "clocks", "w:0e:3c", "clocks", "sleep:1000", "r:11:2"});
        std::vector<double> read;
        std::vector<long long> at; // board ns since the run's start, around each conversion
        long long start = -1;
        for (const auto &w : r.lines) {
            if (w[0] == "r")
                read.push_back(static_cast<std::int8_t>(std::stoul(w.at(1), nullptr, 16)) +
                               (std::stoul(w.at(2), nullptr, 16) >> 6U) * 0.25);
            if (w[0] == "epoch")
                start = num(w, 1); // the board's monotonic clock at the run's start
            if (w[0] == "clocks")
                at.push_back(num(w, 1) - start);
        }
        ASSERT_GE(start, 0);
        ASSERT_EQ(read.size(), 2U);
        ASSERT_EQ(at.size(), 4U);
        // Starting the probe takes board seconds (minutes of them at this
        // scale under qemu on a loaded machine): each conversion measured
        // the profile somewhere between the clocks read around its write,
        // and the profiles here move by at most 2 degrees C a minute.
        for (std::size_t i = 0; i < 2; ++i) {
            const double before_s = static_cast<double>(at[2 * i]) / kS;
            const double after_s = static_cast<double>(at[2 * i + 1]) / kS;
            const double lo =
                std::min(profile_at(c.profile, before_s), profile_at(c.profile, after_s));
            const double hi =
                std::max(profile_at(c.profile, before_s), profile_at(c.profile, after_s));
            EXPECT_GE(read[i], lo - 0.25 - 2.0 / 60 * (after_s - before_s)) << i;
            EXPECT_LE(read[i], hi + 0.25 + 2.0 / 60 * (after_s - before_s)) << i;
        }
        // With a quick start, the values the profile gives at 5 and 15 minutes.
        if (at[0] < 330 * kS && at[2] < 930 * kS) {
            EXPECT_NEAR(read[0], c.at_5m, 1.0);
            EXPECT_NEAR(read[1], c.at_15m, 1.0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Scales, BoardTime, ::testing::Values(1, 60, 3600),
                         [](const auto &scale) { return "x" + std::to_string(scale.param); });

} // namespace
