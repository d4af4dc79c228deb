// The INT/SQW line on the emulated board, through the kernel's line-request
// ioctls of a program on it (sqw_probe): the square wave's edges at the
// instants the chip's clock gives them (every rate, with the oscillator's
// rate, after a seconds write), the alarm interrupt, INTCN switched off,
// a write by another process, the events' latency (--sqw-jitter-us), and
// the rate's changes at a conversion, forced or the chip's own: aging by its
// sign and the temperature's step, a temperature changed during the run,
// the compensation's steps (--tcxo-step-ppm), and what it leaves over
// temperature (--tcxo-residual).
#include "scratch.h"
#include "subprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::run;
using Words = std::vector<std::string>;

constexpr long long kMs = 1'000'000;
constexpr long long kS = 1000 * kMs;
constexpr const char *kPin = "5"; // --int-gpio, line 5 of the chip (base 0)

std::vector<Words> on_board(std::vector<std::string> options,
                            const std::vector<std::string> &steps) {
    std::vector<std::string> argv{EMUBOARD_LAUNCHER, "--int-gpio", kPin};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--");
    argv.push_back(SQW_PROBE);
    argv.insert(argv.end(), steps.begin(), steps.end());
    const auto r = run(argv, {}, std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<Words> out;
    for (const auto &line : testsupport::lines_of(r.out)) {
        std::istringstream in(line);
        Words w;
        for (std::string word; in >> word;)
            w.push_back(word);
        out.push_back(w);
    }
    return out;
}

// The instants around one register write.
struct Write {
    long long before = 0, after = 0;
};

struct Event {
    bool rising = false;
    long long stamp = 0;
    unsigned seqno = 0;
    long long woke = 0;
};

// The output's lines in order: writes ("w") and events ("e"); anything else
// (an empty wake-up, a timeout) fails the test.
struct ProbeRun {
    std::vector<Write> writes;
    std::vector<std::vector<Event>> events; // one list per events step
    std::vector<Words> reads;
};

ProbeRun parse(const std::vector<Words> &out) {
    ProbeRun r;
    bool in_events = false;
    for (const Words &w : out) {
        if (w.empty())
            continue;
        if (w[0] == "e") {
            if (!in_events)
                r.events.emplace_back();
            in_events = true;
            r.events.back().push_back(Event{w.at(1) == "rising", std::stoll(w.at(2)),
                                            static_cast<unsigned>(std::stoul(w.at(3))),
                                            std::stoll(w.at(5))});
            continue;
        }
        in_events = false;
        if (w[0] == "w")
            r.writes.push_back(Write{std::stoll(w.at(1)), std::stoll(w.at(2))});
        else if (w[0] == "r")
            r.reads.push_back(w);
        else if (w[0] != "req" && w[0] != "clocks")
            ADD_FAILURE() << "unexpected: " << w[0] << (w.size() > 1 ? " " + w[1] : "");
    }
    return r;
}

// The real nanoseconds in which a chip counting `ratio` chip seconds per
// real second counts `chip_ns`.
long long real_ns(double chip_ns, double ratio) { return std::llround(chip_ns / ratio); }

// The first chip instant after a second's start with `ticks` of 32768 Hz.
double tick_ns(long long ticks) { return std::ceil(static_cast<double>(ticks) * 1e9 / 32768.0); }

// An event at chip instant `chip_ns` after write w (the chip saw the write
// somewhere between its two instants), within `late` ns after that.
void expect_at(const Event &e, const Write &w, double chip_ns, double ratio, long long late = 0) {
    const long long at = real_ns(chip_ns, ratio);
    EXPECT_GE(e.stamp, w.before + at - 2) << (e.stamp - w.before - at) << " ns off";
    EXPECT_LE(e.stamp, w.after + at + 2 + late) << (e.stamp - w.after - at) << " ns off";
}

// Every wake-up had its event, none came before the event's time, and none
// came grossly late.
void expect_woken_on_time(const std::vector<Event> &events) {
    for (const Event &e : events) {
        EXPECT_GE(e.woke, e.stamp) << "woken before the edge";
        EXPECT_LT(e.woke - e.stamp, 500 * kMs) << "woken long after the edge";
    }
}

struct WaveCase {
    const char *what;
    unsigned rs;           // RS2:RS1
    long long half_ticks;  // half a period of the crystal
    const char *speed;     // --speed
    const char *drift_ppm; // --drift-ppm
    int events;
};

void PrintTo(const WaveCase &c, std::ostream *os) { *os << c.what; }

class SquareWave : public ::testing::TestWithParam<WaveCase> {};

TEST_P(SquareWave, EdgesComeAtTheChipsInstantsAfterTheSecondsWrite) {
    const WaveCase &c = GetParam();
    char control[8];
    std::snprintf(control, sizeof control, "%02x", c.rs << 3U);
    const ProbeRun r = parse(on_board({"--speed", c.speed, "--drift-ppm", c.drift_ppm},
                                      {std::string("w:0e:") + control, "w:00:00", "req:5",
                                       "events:" + std::to_string(c.events) + ":3000"}));
    ASSERT_EQ(r.writes.size(), 2U);
    ASSERT_EQ(r.events.size(), 1U);
    ASSERT_EQ(r.events[0].size(), static_cast<std::size_t>(c.events));
    const Write &w = r.writes[1];
    const double ratio = std::stod(c.speed) * (1 + std::stod(c.drift_ppm) * 1e-6);
    const auto edge_ns = [&](long long k) { return tick_ns(k * c.half_ticks) / ratio; };
    // Which edge since the write the first event is: the k-th half period's
    // end, k odd for a rise (the chip saw the write somewhere between its
    // two instants, which can be more than a half period apart under qemu).
    const Event &first = r.events[0][0];
    const double mid = static_cast<double>(w.before + w.after) / 2;
    long long k0 = first.rising ? 1 : 2;
    while (mid + edge_ns(k0 + 2) <= static_cast<double>(first.stamp))
        k0 += 2;
    if (std::fabs(mid + edge_ns(k0 + 2) - static_cast<double>(first.stamp)) <
        std::fabs(mid + edge_ns(k0) - static_cast<double>(first.stamp)))
        k0 += 2;
    expect_at(first, w, tick_ns(k0 * c.half_ticks), ratio);
    // Every later event is the edge its sequence number says, exactly that
    // far from the first (events the buffer dropped are counted too).
    for (const Event &e : r.events[0]) {
        const long long k = k0 + (e.seqno - first.seqno);
        SCOPED_TRACE(testing::Message() << "edge " << k << " after the write");
        EXPECT_EQ(e.rising, k % 2 == 1) << "low for the first half of each period";
        EXPECT_NEAR(static_cast<double>(e.stamp - first.stamp), edge_ns(k) - edge_ns(k0), 2.0);
    }
    expect_woken_on_time(r.events[0]);
}

const WaveCase wave_cases[] = {
    {"1 Hz", 0, 16384, "4", "0", 4},
    {"1 Hz, 500 ppm fast", 0, 16384, "4", "500", 4},
    {"1 Hz, 2000 ppm slow", 0, 16384, "4", "-2000", 4},
    {"1.024 kHz", 1, 16, "1", "0", 12},
    {"4.096 kHz, 300 ppm slow", 2, 4, "1", "-300", 12},
    {"8.192 kHz", 3, 2, "1", "0", 12},
};

INSTANTIATE_TEST_SUITE_P(EveryRate, SquareWave, ::testing::ValuesIn(wave_cases),
                         [](const auto &p) { return "case" + std::to_string(p.index); });

// A reader of falling edges only is woken once a period, at each falling
// edge, as by a kernel (an empty wake-up at a rising edge fails parse).
TEST(IntSqw, AReaderOfFallingEdgesIsWokenOnlyAtThem) {
    const ProbeRun r = parse(
        on_board({"--speed", "10"}, {"w:0e:00", "w:00:00", "req:5:falling", "events:5:3000"}));
    ASSERT_EQ(r.events.size(), 1U);
    const auto &events = r.events[0];
    ASSERT_EQ(events.size(), 5U);
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_FALSE(events[i].rising) << i;
        if (i > 0) {
            EXPECT_NEAR(events[i].stamp - events[i - 1].stamp, 100 * kMs, 2) << i;
        }
    }
    expect_woken_on_time(events);
}

TEST(IntSqw, ASecondsWriteRestartsThePhaseAndIntcnSwitchesAtOnce) {
    const ProbeRun r = parse(on_board({}, {"w:0e:00", "w:00:00", "req:5", "sleep:700",
                                           // 700 ms into the second, high: it falls at the write
                                           "w:00:00", "events:4:3000",
                                           // 1 s after that write, low: INTCN lets it go at once
                                           "w:0e:04", "events:1:3000", "sleep:100",
                                           // and switched off in the low half, it drops at once
                                           "w:0e:00", "events:2:3000"}));
    ASSERT_EQ(r.writes.size(), 5U);
    ASSERT_EQ(r.events.size(), 3U);
    ASSERT_EQ(r.events[0].size(), 4U);
    const Write &start = r.writes[1];
    const Write &restart = r.writes[2];
    EXPECT_TRUE(r.events[0][0].rising) << "the first second's rise, during the sleep";
    expect_at(r.events[0][0], start, 500 * kMs, 1);
    EXPECT_FALSE(r.events[0][1].rising);
    expect_at(r.events[0][1], restart, 0, 1);
    EXPECT_TRUE(r.events[0][2].rising);
    expect_at(r.events[0][2], restart, 500 * kMs, 1);
    EXPECT_FALSE(r.events[0][3].rising);
    expect_at(r.events[0][3], restart, kS, 1);
    ASSERT_EQ(r.events[1].size(), 1U);
    EXPECT_TRUE(r.events[1][0].rising);
    expect_at(r.events[1][0], r.writes[3], 0, 1);
    ASSERT_EQ(r.events[2].size(), 2U);
    EXPECT_FALSE(r.events[2][0].rising);
    expect_at(r.events[2][0], r.writes[4], 0, 1);
    EXPECT_TRUE(r.events[2][1].rising) << "then the wave goes on in the restarted phase";
    expect_at(r.events[2][1], restart, 1500 * kMs, 1);
}

// On a bus that takes time (--bus-khz) the seconds restart when the
// seconds byte has arrived, 27 bits after the write's START, and not when
// the board gets round to the write: the falling edge that starts the
// second is never earlier than that after the call began, and comes before
// the rest of the write (54 more bits) has passed. A few writes, each right
// after the rise half a second in (high: it falls at the write), on the
// board's time.
TEST(IntSqw, OnATimedBusTheSecondsRestartAtTheSecondsBytesArrival) {
    struct Case {
        const char *khz;
        long long take_ns; // the seconds byte's arrival after the START
        long long end_ns;  // the write's last bit
    } const cases[] = {{"100", 270'000, 810'000}, {"400", 67'500, 202'500}};
    constexpr int kWrites = 5;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.khz);
        std::vector<std::string> steps{"w:0e:00", "w:00:00", "req:5"};
        for (int i = 0; i < kWrites; ++i)
            steps.insert(steps.end(),
                         {"events:1:3000", "w:00:00:30:12:01:04:01:27", "events:1:3000"});
        const ProbeRun r = parse(on_board({"--bus-khz", c.khz, "--time-scale", "10"}, steps));
        ASSERT_EQ(r.writes.size(), 2U + kWrites);
        // In order: each write's rise before it, then its fall.
        std::vector<Event> events;
        for (const auto &step : r.events)
            events.insert(events.end(), step.begin(), step.end());
        ASSERT_EQ(events.size(), 2U * kWrites);
        for (int i = 0; i < kWrites; ++i) {
            const Write &w = r.writes[2 + i];
            const Event &fall = events[2 * i + 1];
            EXPECT_TRUE(events[2 * i].rising) << i << ": half a second before the write";
            ASSERT_FALSE(fall.rising) << i;
            EXPECT_GE(fall.stamp - w.before, c.take_ns) << i << ": before its byte arrived";
            EXPECT_GE(w.after - fall.stamp, c.end_ns - c.take_ns)
                << i << ": the seconds taken late, " << (fall.stamp - w.before) << " ns in";
            EXPECT_LT(fall.stamp - w.before, c.take_ns + 500 * kMs) << i;
        }
    }
}

TEST(IntSqw, AWriteByAnotherProcessMovesTheEdgesOfTheOneWatching) {
    const testsupport::TempDir dir{"sqw"};
    const std::vector<std::string> board{"--state", dir.file("chip"), "--gpio-dir",
                                         testsupport::make_gpio_dir(dir.path())};
    std::vector<Words> watcher;
    std::thread watch([&] {
        watcher = on_board(board, {"w:0e:00", "w:00:00", "req:5", "events:3:3000"});
    });
    // 750 ms later, in the high half of the watcher's second.
    std::this_thread::sleep_for(std::chrono::milliseconds(750));
    const ProbeRun writer = parse(on_board(board, {"w:00:00"}));
    watch.join();
    const ProbeRun r = parse(watcher);
    ASSERT_EQ(r.writes.size(), 2U);
    ASSERT_EQ(writer.writes.size(), 1U);
    ASSERT_EQ(r.events.size(), 1U);
    ASSERT_EQ(r.events[0].size(), 3U);
    EXPECT_TRUE(r.events[0][0].rising);
    expect_at(r.events[0][0], r.writes[1], 500 * kMs, 1);
    // The state file keeps wall-clock instants: a few microseconds of
    // slack for their conversion to the monotonic clock.
    const Write w{writer.writes[0].before - 50'000, writer.writes[0].after + 50'000};
    EXPECT_FALSE(r.events[0][1].rising) << "the other process's seconds write";
    expect_at(r.events[0][1], w, 0, 1);
    EXPECT_TRUE(r.events[0][2].rising);
    expect_at(r.events[0][2], w, 500 * kMs, 1);
}

TEST(IntSqw, TheAlarmFallsAtItsSecondOnEitherEventClock) {
    for (const char *clock : {"mono", "real"}) {
        SCOPED_TRACE(clock);
        const bool real = std::string(clock) == "real";
        // Alarm 1 every second, its interrupt enabled, the seconds written.
        const auto out = on_board({}, {"w:0f:00", "w:07:80:80:80:80", "w:0e:05", "w:00:00",
                                       real ? "req:5:real" : "req:5", "clocks", "events:1:3000",
                                       "w:0f:00", "events:1:3000"});
        const ProbeRun r = parse(out);
        ASSERT_EQ(r.writes.size(), 5U);
        ASSERT_EQ(r.events.size(), 2U);
        ASSERT_EQ(r.events[0].size(), 1U);
        ASSERT_EQ(r.events[1].size(), 1U);
        long long offset = 0; // realtime - monotonic
        for (const Words &w : out)
            if (w.size() == 3 && w[0] == "clocks" && real)
                offset = std::stoll(w[2]) - std::stoll(w[1]);
        Event fall = r.events[0][0];
        Event rise = r.events[1][0];
        fall.stamp -= offset;
        rise.stamp -= offset;
        const long long slack = real ? kMs : 0; // two clocks read one after the other
        EXPECT_FALSE(fall.rising);
        expect_at(fall, Write{r.writes[3].before - slack, r.writes[3].after + slack}, kS, 1);
        EXPECT_TRUE(rise.rising) << "the flag written 0";
        expect_at(rise, Write{r.writes[4].before - slack, r.writes[4].after + slack}, 0, 1);
    }
}

// A version 1 line event keeps the first 16 edges it saw while nobody read
// (the kernel's fifo loses newer ones), at 8.192 kHz half a period apart,
// on the monotonic clock.
TEST(IntSqw, Version1EventsKeepTheFirstSixteenEdges) {
    const auto out =
        on_board({}, {"w:0e:18", "w:00:00", "req1:5", "clocks", "sleep:100", "clocks", "read1:64"});
    std::vector<long long> clocks;
    std::vector<std::pair<bool, long long>> events;
    for (const Words &w : out) {
        if (!w.empty() && w[0] == "clocks")
            clocks.push_back(std::stoll(w.at(1)));
        if (!w.empty() && w[0] == "v1")
            events.emplace_back(w.at(1) == "rising", std::stoll(w.at(2)));
    }
    ASSERT_EQ(clocks.size(), 2U);
    ASSERT_EQ(events.size(), 16U);
    const double half_period_ns = tick_ns(2);
    // The first edge after the request (made before the first clocks).
    EXPECT_LE(events[0].second, clocks[0] + 2 * kMs);
    for (std::size_t i = 1; i < events.size(); ++i) {
        EXPECT_NE(events[i].first, events[i - 1].first) << i;
        EXPECT_NEAR(static_cast<double>(events[i].second - events[i - 1].second), half_period_ns,
                    2.0)
            << i;
    }
    EXPECT_LT(events.back().second, clocks[1]);
}

TEST(IntSqw, JitterStampsEachEdgeLateByAtMostItsBound) {
    constexpr long long kJitter = 5 * kMs;
    // 25 ms of real time per half second of the chip.
    const ProbeRun r = parse(on_board({"--speed", "20", "--sqw-jitter-us", "5000"},
                                      {"w:0e:00", "w:00:00", "req:5", "events:16:3000"}));
    ASSERT_EQ(r.writes.size(), 2U);
    ASSERT_EQ(r.events.size(), 1U);
    ASSERT_EQ(r.events[0].size(), 16U);
    const Write &w = r.writes[1];
    // The edge of the first event (under qemu the request can come after
    // the first edges): the half period whose end it is, up to 5 ms late.
    constexpr double kHalf = 25e6;
    const long long k0 =
        std::llround(static_cast<double>(r.events[0][0].stamp - w.after - kJitter / 2) / kHalf);
    long long least = kJitter;
    long long most = 0;
    for (const Event &e : r.events[0]) {
        const long long k = k0 + (e.seqno - r.events[0][0].seqno);
        SCOPED_TRACE(k);
        const double chip = static_cast<double>(k) * 500 * kMs;
        expect_at(e, w, chip, 20, kJitter);
        EXPECT_EQ(e.rising, k % 2 == 1);
        const long long late = e.stamp - w.after - real_ns(chip, 20);
        least = std::min(least, late);
        most = std::max(most, late);
    }
    EXPECT_GT(most - least, kJitter / 5) << "the latency varies";
    expect_woken_on_time(r.events[0]);
}

TEST(IntSqw, LatencyStampsEveryEdgeThatLateAndTheJitterOnTop) {
    constexpr long long kLatency = 9 * kMs;
    constexpr long long kJitter = 1 * kMs;
    const ProbeRun r =
        parse(on_board({"--speed", "20", "--sqw-latency-us", "9000", "--sqw-jitter-us", "1000"},
                       {"w:0e:00", "w:00:00", "req:5", "events:8:3000"}));
    ASSERT_EQ(r.writes.size(), 2U);
    ASSERT_EQ(r.events.size(), 1U);
    ASSERT_EQ(r.events[0].size(), 8U);
    const Write &w = r.writes[1];
    constexpr double kHalf = 25e6; // 25 ms of real time per half second of the chip
    const long long k0 = std::llround(
        static_cast<double>(r.events[0][0].stamp - w.after - kLatency - kJitter / 2) / kHalf);
    for (const Event &e : r.events[0]) {
        const long long k = k0 + (e.seqno - r.events[0][0].seqno);
        SCOPED_TRACE(k);
        const double chip = static_cast<double>(k) * 500 * kMs;
        // Never less late than the latency, never more than it and the jitter.
        EXPECT_GE(e.stamp, w.before + real_ns(chip, 20) + kLatency - 2);
        EXPECT_LE(e.stamp, w.after + real_ns(chip, 20) + kLatency + kJitter + 2);
        EXPECT_EQ(e.rising, k % 2 == 1);
    }
    expect_woken_on_time(r.events[0]);
}

// The half periods' lengths of the events after `from`, each between two
// consecutive events.
std::vector<long long> halves(const std::vector<Event> &events, long long from) {
    std::vector<long long> v;
    for (std::size_t i = 1; i < events.size(); ++i)
        if (events[i - 1].stamp >= from)
            v.push_back(events[i].stamp - events[i - 1].stamp);
    return v;
}

struct AgingCase {
    const char *celsius;
    const char *aging; // register 10h
    double ppm;        // the rate the conversion gives, + fast
};

TEST(IntSqw, AgingMovesTheEdgesFromTheConversionOnByTheTemperaturesStep) {
    const AgingCase cases[] = {
        {"25", "80", 12.8},   // -128, 0.1 ppm a step: fast
        {"25", "7f", -12.7},  // +127: slow
        {"-40", "80", 25.6},  // 0.2 ppm a step at -40
        {"57.5", "64", -12.5} // +100 at 0.125 ppm a step
    };
    for (const AgingCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.celsius << " C, aging " << c.aging);
        // 50 ms of real time per half second of the chip; the conversion
        // takes 125 ms.
        const ProbeRun r =
            parse(on_board({"--speed", "10", "--temperature", c.celsius, "--conv-ms", "125"},
                           {"w:0e:00", std::string("w:10:") + c.aging, "w:00:00", "req:5",
                            "events:5:3000", "w:0e:20", "events:8:3000"}));
        ASSERT_EQ(r.writes.size(), 4U);
        ASSERT_EQ(r.events.size(), 2U);
        const long long nominal = 50 * kMs;
        for (const long long h : halves(r.events[0], 0))
            EXPECT_NEAR(h, nominal, 2) << "not at the write";
        const long long conv_end = r.writes[3].after + 125 * kMs;
        for (std::size_t i = 1; i < r.events[1].size(); ++i) {
            const long long h = r.events[1][i].stamp - r.events[1][i - 1].stamp;
            if (r.events[1][i].stamp <= r.writes[3].before + 125 * kMs) {
                EXPECT_NEAR(h, nominal, 2) << "not before the conversion ends";
            }
        }
        const auto after = halves(r.events[1], conv_end);
        ASSERT_GE(after.size(), 3U);
        for (const long long h : after)
            EXPECT_NEAR(static_cast<double>(h), 50e6 / (1 + c.ppm * 1e-6), 2.0);
    }
}

TEST(IntSqw, ATemperatureWrittenDuringTheRunCountsFromTheNextConversion) {
    // Calibrated at 25 C: aging -128 makes the chip 12.8 ppm fast. At -40 C
    // the same register is 25.6 ppm, once a conversion has measured it.
    const ProbeRun r = parse(
        on_board({"--speed", "10", "--temperature", "25", "--conv-ms", "0"},
                 {"w:0e:00", "w:10:80", "w:0e:20", "w:00:00", "req:5", "events:4:3000", "temp:-40",
                  "r:11:2", "events:4:3000", "w:0e:20", "r:11:2", "events:4:3000"}));
    ASSERT_EQ(r.events.size(), 3U);
    ASSERT_EQ(r.reads.size(), 2U);
    const auto expect_halves = [](const std::vector<Event> &events, double ppm) {
        const auto h = halves(events, 0);
        EXPECT_EQ(h.size(), 3U);
        for (const long long v : h)
            EXPECT_NEAR(static_cast<double>(v), 50e6 / (1 + ppm * 1e-6), 2.0);
    };
    expect_halves(r.events[0], 12.8);
    EXPECT_EQ(r.reads[0], (Words{"r", "19", "00"})) << "25 C until a conversion";
    expect_halves(r.events[1], 12.8);
    EXPECT_EQ(r.reads[1], (Words{"r", "d8", "00"})) << "-40 C after it";
    expect_halves(r.events[2], 25.6);
}

// Runs of equal half periods (within 3 ns) between events next to each
// other (by sequence number): their lengths in ns, and how many each has.
struct Stretch {
    long long half = 0;
    int count = 0;
};
std::vector<Stretch> stretches(const std::vector<Event> &events) {
    std::vector<Stretch> v;
    for (std::size_t i = 1; i < events.size(); ++i) {
        if (events[i].seqno != events[i - 1].seqno + 1)
            continue; // one lost in between
        const long long h = events[i].stamp - events[i - 1].stamp;
        if (v.empty() || std::llabs(h - v.back().half) > 3)
            v.push_back(Stretch{h, 0});
        ++v.back().count;
    }
    return v;
}

// 64 chip seconds per real second: the chip's own conversion comes within
// a second, and a 64-second period is 128 half periods of 7.8125 ms.
constexpr long long kHalfAt64 = 7'812'500;

TEST(IntSqw, TheChipsOwnConversionTakesTheAgingOverAtItsPeriodsEnd) {
    // The chip powers up at the probe's first transfer, the aging is
    // written just after it: the period's conversion comes 64 s later.
    const ProbeRun r =
        parse(on_board({"--speed", "64", "--temperature", "25"},
                       {"w:0e:00", "w:10:80", "w:00:00", "req:5", "events:300:1000"}));
    ASSERT_EQ(r.events.size(), 1U);
    const auto runs = stretches(r.events[0]);
    ASSERT_EQ(runs.size(), 2U) << "one change of the rate";
    EXPECT_NEAR(runs[0].half, kHalfAt64, 2) << "nominal until the conversion";
    EXPECT_GE(runs[0].count, 100) << "not at the write";
    EXPECT_LE(runs[0].count, 128);
    EXPECT_NEAR(static_cast<double>(runs[1].half), kHalfAt64 / (1 + 12.8e-6), 2.0);
}

TEST(IntSqw, TheCompensationStepsTheRateAtEachOfTheChipsConversions) {
    const ProbeRun r = parse(on_board({"--speed", "64", "--tcxo-step-ppm", "50"},
                                      {"w:0e:00", "w:00:00", "req:5", "events:420:1000"}));
    ASSERT_EQ(r.events.size(), 1U);
    const auto runs = stretches(r.events[0]);
    ASSERT_GE(runs.size(), 3U) << "a step at each conversion";
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(i);
        const double ppm = (static_cast<double>(kHalfAt64) / runs[i].half - 1) * 1e6;
        EXPECT_LE(std::fabs(ppm), 50.5) << "within the step's bound";
        if (i > 0) {
            EXPECT_GT(std::llabs(runs[i].half - runs[i - 1].half), 3) << "a new step";
        }
        if (i > 0 && i + 1 < runs.size()) {
            EXPECT_NEAR(runs[i].count, 128, 1) << "one rate for the whole 64 s period";
        }
    }
}

} // namespace

namespace {

// --tcxo-residual: after each conversion the rate is --drift-ppm plus the
// curve at the temperature the conversion measured (the board's
// .temperature file, a forced conversion each), on the board's own time.
// The rate is measured over the square wave's halves after the conversion,
// and judged by their own spread: edges stamped to the nanosecond give
// equal halves, up to the stamps' rounding.
TEST(IntSqw, TheRateAfterEachConversionIsDriftAndTheResidualAtItsTemperature) {
    const testsupport::TempDir dir{"residual"};
    std::ofstream(dir.file("chip.residual")) << "# C ppm\n0 -3\n20 1\n30 4\n";
    struct Case {
        std::string spec;
        double ppm_25, ppm_35, ppm_minus5; // the curve at 25, 35 and -5 C
    };
    const Case cases[] = {
        {"cubic:5,0.5,-0.02,0.001", 5, 5 + 5 - 2 + 1, 5 - 15 - 18 - 27},
        {dir.file("chip.residual"), 2.5, 4, -3}, // interpolated, then held flat at both ends
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.spec);
        const ProbeRun r =
            parse(on_board({"--time-scale", "10", "--temperature", "25", "--conv-ms", "0",
                            "--drift-ppm", "2", "--tcxo-residual", c.spec},
                           {"w:0e:00", "w:00:00", "req:5", "events:7:3000", "temp:35", "w:0e:20",
                            "events:7:3000", "temp:-5", "w:0e:20", "events:7:3000"}));
        ASSERT_EQ(r.writes.size(), 4U);
        ASSERT_EQ(r.events.size(), 3U);
        const double expected[] = {2 + c.ppm_25, 2 + c.ppm_35, 2 + c.ppm_minus5};
        for (std::size_t k = 0; k < 3; ++k) {
            SCOPED_TRACE(k);
            const auto h = halves(r.events[k], r.writes[k + 1].after);
            ASSERT_GE(h.size(), 4U);
            const auto [lo, hi] = std::minmax_element(h.begin(), h.end());
            const double span = static_cast<double>(
                r.events[k].back().stamp - r.events[k][r.events[k].size() - h.size() - 1].stamp);
            const double ppm = (static_cast<double>(h.size()) * 500e6 / span - 1) * 1e6;
            const double bound = static_cast<double>(*hi - *lo + 2) / 500e6 * 1e6;
            EXPECT_NEAR(ppm, expected[k], bound) << "halves " << *lo << " to " << *hi << " ns";
        }
    }
}

} // namespace
