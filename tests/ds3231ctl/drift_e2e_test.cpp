// ds3231ctl drift and calibrate on the emulated board: the rate found from
// the square wave's edges and from the registers, the uncertainty that
// follows the duration and the jitter, the aging offset that cancels a
// drift, the synchronization check, the record they keep, and their ends on
// SIGINT. Short runs with exact edges; the benchmark measures the figures.
#include "ctl_fixture.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <thread>

namespace ds3231ctl_e2e {
namespace {

using nlohmann::json;

constexpr const char *kLine = "gpiochip0:17";
// The aging step of the board's model at its default 23.25 °C.
constexpr double kModelStep = 0.1 * (1 + (23.25 - 25) / 65 * ((23.25 - 25) / 65));

class Rate : public Ctl {
protected:
    void SetUp() override { set_chip("@" + std::to_string(std::time(nullptr))); }

    std::string record_file() const { return state_dir() + "/calibration.json"; }

    std::vector<std::string> board(const std::vector<std::string> &more) const {
        std::vector<std::string> b{"--int-gpio", "17", "--clock-sync", "synced"};
        b.insert(b.end(), more.begin(), more.end());
        return b;
    }

    // ds3231ctl --state-dir DIR [--sqw-line] ARGS on the board.
    Result tool(const std::vector<std::string> &args, const std::vector<std::string> &more,
                bool line = true, std::chrono::milliseconds deadline = 80s) const {
        std::vector<std::string> a{"--state-dir", state_dir()};
        if (line) {
            a.emplace_back("--sqw-line");
            a.emplace_back(kLine);
        }
        a.insert(a.end(), args.begin(), args.end());
        return ctl(a, board(more), {}, deadline);
    }

    testsupport::Child start(const std::vector<std::string> &args,
                             const std::vector<std::string> &more) const {
        const std::vector<std::string> options = [&] {
            std::vector<std::string> o{"--state", file("chip.state")};
            const auto b = board(more);
            o.insert(o.end(), b.begin(), b.end());
            return o;
        }();
        std::vector<std::string> program{DS3231CTL, "--state-dir", state_dir(), "--sqw-line",
                                         kLine};
        program.insert(program.end(), args.begin(), args.end());
        return testsupport::Child::spawn(testsupport::on_board(options, program));
    }

    json record() const {
        const json j = json::parse(read_file(record_file()), nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << read_file(record_file());
        return j;
    }

    static json result(const Result &r) {
        const json j = json::parse(r.out, nullptr, false);
        EXPECT_TRUE(j.is_object()) << r.out << r.err;
        return j.is_object() ? j : json::object();
    }
};

// A stated 95 % interval is wrong one time in twenty by design: the checks
// allow twice its half-width (beyond four standard errors), which a wrong
// sign, a wrong scale or an uncertainty understated several times over
// still fails.
constexpr double kCoverage = 2.0;

// Natively the board's edges are exact. Under qemu, which runs the ARM
// builds, the board's own reads of the host's clocks come late by
// microseconds at random, so there the bounds that assume exact edges only
// catch gross errors.
constexpr bool kExactEdges = BOARD_HOST_TOOLS != 0;

// A run shorter than a conversion cannot show the chip's compensation
// steps: its uncertainty holds steps of up to 0.5 ppm, 1.96 * 0.5 / sqrt(3).
constexpr double kPriorOnly = 0.565;
// calibrate's target in these short runs: above what a measurement shorter
// than the conversions that show the steps small can state, twice over
// (with the default 0.1 ppm, each measurement lasts minutes).
constexpr const char *kTarget = "1.2";

// The board's time ten times the host's, for measurements of many seconds
// (emuboard --time-scale): the edges and the system clock keep one time
// line, so what is measured stays as it was.
std::vector<std::string> on_board_time(std::vector<std::string> options) {
    options.insert(options.end(), {"--time-scale", "10"});
    return options;
}

TEST_F(Rate, DriftFindsTheOscillatorsErrorFromTheEdges) {
    for (const double ppm : {20.0, -20.0, 1.5, -1.5}) {
        const Result r = tool({"--json", "drift", "--duration", "10"},
                              on_board_time({"--drift-ppm", std::to_string(ppm)}));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const json j = result(r);
        const double u = j.value("uncertainty_ppm", -1.0);
        // Exact edges over 10 s: what the compensation's steps could do
        // within one conversion, up to kWanderPriorPpm, and nothing more.
        EXPECT_GE(u, kPriorOnly) << r.out;
        EXPECT_LT(u, kExactEdges ? kPriorOnly + 0.02 : 1.5) << r.out;
        EXPECT_NEAR(j.value("drift_ppm", 1e9), ppm, kCoverage * u) << r.out;
        EXPECT_EQ(j.value("edge", ""), "sqw");
        EXPECT_GE(j.value("samples", 0), 10) << r.out;
        EXPECT_NEAR(j.value("duration_s", 0.0), 10, 1.5) << r.out;
        EXPECT_EQ(j.value("aging", 99), 0);
        EXPECT_DOUBLE_EQ(j.value("temperature", 0.0), 23.25);
    }
    // Each run left its measurement in the record.
    const json rec = record();
    ASSERT_EQ(rec["measurements"].size(), 4U) << rec.dump();
    EXPECT_NEAR(rec["measurements"][3]["drift_ppm"].get<double>(), -1.5, kExactEdges ? 0.05 : 1.0);
    EXPECT_EQ(rec["bus"]["adapter"], "emuboard-i2c.0");
    EXPECT_EQ(rec["address"], 104);
}

// On the board's own time the tool, unchanged, measures 300 board seconds
// in a twentieth of them, against the board's system clock: running free
// at -1.5 ppm it adds its error to the chip's +3, synchronized it does not.
// The tool waits 1.5 board seconds for its first edge, 15 host
// milliseconds at 100 times: a loaded host that keeps the tool from
// running that long (its latency is scaled with the board's time) makes it
// miss the edge and say the pin is not wired, as it does at load 20. So
// the board runs 20 times as fast (10 under qemu, whose every call is
// slow), 300 board seconds, and a run that still misses its first edge is
// tried again, up to three times, and only for that message.
TEST_F(Rate, DriftOnTheBoardsTimeIsTheChipsAgainstTheBoardsSystemClock) {
    struct Case {
        const char *sync;
        double expected_ppm;
    };
    for (const Case c : {Case{"unsynced", 4.5}, Case{"synced", 3.0}}) {
        SCOPED_TRACE(c.sync);
        auto start = Clock::now();
        Result r;
        for (int attempt = 0; attempt < 3; ++attempt) {
            start = Clock::now();
            r = tool({"--json", "drift", "--duration", "300", "--ignore-sync"},
                     {"--time-scale", kExactEdges ? "20" : "10", "--drift-ppm", "3",
                      "--system-drift-ppm", "-1.5", "--clock-sync", c.sync});
            if (!contains(r.out, "no falling edge on the GPIO line"))
                break;
        }
        const auto took = Clock::now() - start;
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        const json j = result(r);
        const double u = j.value("uncertainty_ppm", -1.0);
        EXPECT_GT(u, 0) << r.out;
        EXPECT_LT(u, kExactEdges ? 0.05 : 1.0) << r.out;
        EXPECT_NEAR(j.value("drift_ppm", 1e9), c.expected_ppm, kCoverage * u) << r.out;
        EXPECT_NEAR(j.value("duration_s", 0.0), 300, 5) << r.out;
        EXPECT_LT(took, 150s) << "300 board seconds took more than half of them";
    }
}

TEST_F(Rate, DriftFromTheRegistersWithoutTheLine) {
    const Result r =
        tool({"--json", "drift", "--duration", "24"}, on_board_time({"--drift-ppm", "300"}), false);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json j = result(r);
    EXPECT_EQ(j.value("edge", ""), "i2c");
    const double u = j.value("uncertainty_ppm", -1.0);
    // The register path finds an edge to a fraction of a millisecond; under
    // qemu on a loaded machine, whose reads come milliseconds late (ten times
    // that on the board's time here), to some milliseconds.
    EXPECT_GT(u, 0.1) << r.out;
    EXPECT_LT(u, kExactEdges ? 100 : 1000) << r.out;
    EXPECT_NEAR(j.value("drift_ppm", 1e9), 300, kCoverage * u) << r.out;
    EXPECT_GE(j.value("samples", 0), 5) << r.out;
}

TEST_F(Rate, UncertaintyShrinksWithDurationAndGrowsWithJitter) {
    const auto u_of = [&](const std::string &duration, const std::string &jitter_us) {
        const Result r = tool({"--json", "drift", "--duration", duration},
                              on_board_time({"--drift-ppm", "3", "--sqw-jitter-us", jitter_us}));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const json j = result(r);
        EXPECT_NEAR(j.value("drift_ppm", 1e9), 3, kCoverage * j.value("uncertainty_ppm", 0.0))
            << r.out;
        return j.value("uncertainty_ppm", -1.0);
    };
    const double exact = u_of("10", "0");
    const double short_run = u_of("10", "2000");
    const double long_run = u_of("30", "2000");
    // 2 ms of jitter over 10 s: tens of ppm, far above the exact edges'.
    EXPECT_GT(short_run, 10 * exact);
    // Three times as long: the slope's error falls as T^1.5, about 5 times.
    EXPECT_LT(long_run, short_run / 2);
}

TEST_F(Rate, UnsynchronizedClockExits75AndMeasuresNothing) {
    for (const char *command : {"drift", "calibrate"}) {
        clear_transcript();
        const Result r = ctl({"--state-dir", state_dir(), command}, {"--clock-sync", "unsynced"});
        EXPECT_EQ(r.exit_code, 75) << command << r.err;
        EXPECT_TRUE(contains(r.err, "--ignore-sync")) << r.err;
        EXPECT_FALSE(fs::exists(record_file()));
        // Only the adjtimex query: no bus transaction at all.
        for (const auto &l : transcript_lines())
            EXPECT_EQ(l.rfind("C ", 0), 0U) << l;
    }
    // Thirty board seconds: ten edges of the registers, of which a loaded
    // machine under qemu may see some dropped as read late.
    const Result ignored =
        ctl({"--state-dir", state_dir(), "drift", "--duration", "30", "--ignore-sync", "--json"},
            on_board_time({"--clock-sync", "unsynced"}), {}, 40s);
    EXPECT_EQ(ignored.exit_code, 0) << ignored.out << ignored.err;
    EXPECT_TRUE(fs::exists(record_file()));
}

struct Start {
    const char *drift;
    int aging; // the step that cancels it at 0.1 ppm
};

class Calibrate : public Rate, public ::testing::WithParamInterface<Start> {};

TEST_P(Calibrate, BringsTheChipWithinTheTargetAndLearnsItsStep) {
    const Start s = GetParam();
    const Result r =
        tool({"--json", "calibrate", "--target", kTarget}, on_board_time({"--drift-ppm", s.drift}));
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    const json j = result(r);
    EXPECT_TRUE(j.value("reached", false));
    EXPECT_EQ(j.value("aging_before", 99), 0);
    EXPECT_NEAR(j.value("aging_after", 0), s.aging, 1) << r.out;
    EXPECT_NEAR(j.value("drift_before_ppm", 0.0), std::stod(s.drift), kExactEdges ? 0.05 : 0.5);
    EXPECT_LE(std::abs(j.value("drift_after_ppm", 1.0)) + j.value("uncertainty_ppm", 1.0),
              std::stod(kTarget));
    const double step_bound = kExactEdges ? 0.005 : 0.03;
    EXPECT_NEAR(j.value("ppm_per_step", 0.0), kModelStep, step_bound) << r.out;
    // The chip holds the offset, and a fresh measurement agrees.
    EXPECT_EQ(ctl({"aging"}).out, std::to_string(j.value("aging_after", 0)) + "\n");
    const Result again =
        tool({"--json", "drift", "--duration", "10"}, on_board_time({"--drift-ppm", s.drift}));
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_LT(std::abs(result(again).value("drift_ppm", 1.0)), kExactEdges ? 0.1 : 0.5)
        << again.out;
    // The record: both measurements, the write, the learned step.
    const json rec = record();
    ASSERT_EQ(rec["aging_writes"].size(), 1U) << rec.dump();
    EXPECT_EQ(rec["aging_writes"][0]["from"], 0);
    EXPECT_EQ(rec["aging_writes"][0]["to"], j["aging_after"]);
    EXPECT_EQ(rec["aging_writes"][0]["by"], "calibrate");
    EXPECT_EQ(rec["measurements"].size(), 3U);
    EXPECT_NEAR(rec["ppm_per_step"].get<double>(), kModelStep, step_bound);
}

INSTANTIATE_TEST_SUITE_P(Starts, Calibrate,
                         ::testing::Values(Start{"-2.0", -20}, Start{"0.7", 7}, Start{"1.9", 19}),
                         [](const ::testing::TestParamInfo<Start> &i) {
                             std::string n = i.param.drift;
                             for (char &c : n)
                                 c = c == '-' ? 'm' : c == '.' ? '_' : c;
                             return "drift_" + n + "_ppm";
                         });

TEST_F(Rate, TheStepLearnedAtOneTemperatureMovesTheRateMoreAtAnother) {
    // Calibrated at 23.25 °C, then at 60 °C, where the model's step is
    // 0.1 * (1 + (35 / 65)^2): the same offset over-corrects, and the
    // record keeps both temperatures.
    const Result cal =
        tool({"--json", "calibrate", "--target", kTarget}, on_board_time({"--drift-ppm", "-2.0"}));
    ASSERT_EQ(cal.exit_code, 0) << cal.err;
    const int aging = result(cal).value("aging_after", 0);
    ASSERT_NEAR(aging, -20, 1);
    const std::vector<std::string> hot_chip =
        on_board_time({"--drift-ppm", "-2.0", "--temperature", "60"});
    ASSERT_EQ(ctl({"temp", "--convert"}, hot_chip).out, "60.00 °C\n");
    const Result hot = tool({"--json", "drift", "--duration", "10"}, hot_chip);
    ASSERT_EQ(hot.exit_code, 0) << hot.err;
    const json j = result(hot);
    const double step60 = 0.1 * (1 + (35.0 / 65) * (35.0 / 65));
    EXPECT_NEAR(j.value("drift_ppm", 0.0), -2.0 - aging * step60, kExactEdges ? 0.05 : 0.5)
        << hot.out;
    EXPECT_DOUBLE_EQ(j.value("temperature", 0.0), 60);
    const json rec = record();
    EXPECT_DOUBLE_EQ(rec["measurements"][0]["temperature"].get<double>(), 23.25);
    EXPECT_DOUBLE_EQ(rec["measurements"].back()["temperature"].get<double>(), 60);
}

TEST_F(Rate, CalibrateDryRunWritesNothing) {
    const Result r = tool({"--json", "calibrate", "--target", kTarget, "--dry-run"},
                          on_board_time({"--drift-ppm", "1.2"}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json j = result(r);
    EXPECT_EQ(j.value("would_write", 0), 12) << r.out;
    EXPECT_EQ(j.value("aging_after", 99), 0);
    EXPECT_EQ(ctl({"aging"}).out, "0\n");
    EXPECT_TRUE(record()["aging_writes"].empty());
}

// A signal after a step was written and before it was measured: the best
// offset measured is put back, and its drift printed.
TEST_F(Rate, InterruptedCalibrationLeavesTheBestMeasuredOffsetAndAConsistentRecord) {
    testsupport::Child c =
        start({"calibrate", "--target", kTarget}, on_board_time({"--drift-ppm", "-1.0"}));
    ASSERT_TRUE(c.wait_for_stdout("wrote aging", 40s)) << c.out() << c.err();
    c.send(SIGINT);
    const Result r = c.wait(20s);
    EXPECT_EQ(r.term_signal, SIGINT) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "not reached: aging 0 -> 0, drift -1.0")) << r.out;
    EXPECT_FALSE(contains(r.out, "nan")) << r.out;
    EXPECT_EQ(ctl({"aging"}).out, "0\n");
    const json rec = record();
    ASSERT_EQ(rec["aging_writes"].size(), 2U) << rec.dump();
    EXPECT_EQ(rec["aging_writes"][0]["to"], -10);
    EXPECT_EQ(rec["aging_writes"][1]["to"], 0);
    ASSERT_GE(rec["measurements"].size(), 1U);
    EXPECT_EQ(rec["measurements"][0]["aging"], 0);
}

// The budget ends after a step was written (the first measurement ends
// early, the check does not fit): the same.
TEST_F(Rate, CalibrationOutOfBudgetLeavesTheBestMeasuredOffset) {
    const Result r = tool({"calibrate", "--target", kTarget, "--max-duration", "20"},
                          on_board_time({"--drift-ppm", "-1.0"}));
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "not reached: aging 0 -> 0, drift -1.0")) << r.out;
    EXPECT_FALSE(contains(r.out, "nan")) << r.out;
    EXPECT_EQ(ctl({"aging"}).out, "0\n");
}

// A record's step outside what a step can be is not used: 0.001 ppm a
// step would ask for the register's end.
TEST_F(Rate, ARecordsStepOutsideItsRangeIsNotUsed) {
    ASSERT_EQ(tool({"drift", "--duration", "10"}, on_board_time({"--drift-ppm", "1.2"})).exit_code,
              0);
    json rec = record();
    rec["ppm_per_step"] = 0.001;
    std::ofstream(record_file()) << rec.dump();
    const Result r = tool({"--json", "calibrate", "--dry-run", "--target", kTarget},
                          on_board_time({"--drift-ppm", "1.2"}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(result(r).value("would_write", 0), 12) << r.out;
    EXPECT_TRUE(contains(r.err, "0.001 ppm an aging step")) << r.err;
}

// A step far too small in the record (0.03 ppm, where the chip's is 0.1)
// makes calibrate overshoot: from -2.8 ppm at aging 0 it writes about -93,
// where the chip runs 6.5 ppm fast. SIGINT during that measurement, once it has
// enough samples: the better offset measured, 0, is written back.
TEST_F(Rate, ASignalAfterAWorseMeasurementLeavesTheBestOffsetWritten) {
    fs::create_directories(state_dir());
    for (const char *aging : {"1", "0"}) // a record of this chip, two writes in it
        ASSERT_EQ(ctl({"--state-dir", state_dir(), "aging", aging}).exit_code, 0);
    json rec = record();
    rec["ppm_per_step"] = 0.03;
    std::ofstream(record_file()) << rec.dump();
    // A target the first 20 s cannot reach, nor stop at early.
    testsupport::Child c =
        start({"calibrate", "--target", "1.0", "--max-duration", "40"}, {"--drift-ppm", "-2.8"});
    ASSERT_TRUE(c.wait_for_stdout("wrote aging -", 40s)) << c.out() << c.err();
    const auto wrote = c.out().find("wrote aging ");
    ASSERT_NE(c.out().find('\n', wrote), std::string::npos) << c.out(); // one write, whole
    const int far = std::atoi(c.out().c_str() + wrote + 12); // -93 give or take the jitter
    EXPECT_LT(far, -80) << c.out();
    std::this_thread::sleep_for(14s);
    c.send(SIGINT);
    const Result r = c.wait(20s);
    EXPECT_EQ(r.term_signal, SIGINT) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "aging " + std::to_string(far) + ": drift +")) << r.out;
    EXPECT_TRUE(contains(r.out, "left the best offset written: aging 0")) << r.out;
    EXPECT_TRUE(contains(r.out, "not reached")) << r.out;
    EXPECT_EQ(ctl({"aging"}).out, "0\n");
    const json after = record();
    ASSERT_EQ(after["aging_writes"].size(), 4U) << after.dump();
    EXPECT_EQ(after["aging_writes"][2]["to"], far);
    EXPECT_EQ(after["aging_writes"][3]["to"], 0);
}

// Another program's write during a drift (emuboard --foreign-write, board
// seconds since the start): said once on standard error, and the result is
// the stretch since, from when an aging offset took effect (a conversion
// later); one too short to measure exits 75 with nothing noted. Unnoticed,
// the time step gave a rate of thousands of ppm, the aging write a mix.
struct OtherWrite {
    const char *name;
    const char *write;
    double ppm;        // what the stretch since measures (0: too short)
    double duration_s; // its span
    const char *said;
};

class DriftBesideAnotherWriter : public Rate, public ::testing::WithParamInterface<OtherWrite> {};

TEST_P(DriftBesideAnotherWriter, MeasuresOnlyTheStretchSince) {
    const OtherWrite w = GetParam();
    const Result r = tool(
        {"--json", "drift", "--duration", "150"},
        {"--time-scale", kExactEdges ? "20" : "10", "--drift-ppm", "3", "--foreign-write", w.write},
        true, 120s);
    EXPECT_TRUE(contains(r.err, w.said)) << r.err;
    const auto said = static_cast<std::size_t>(std::count(r.err.begin(), r.err.end(), '\n'));
    EXPECT_EQ(said, 1U) << r.err;
    if (w.ppm == 0) {
        EXPECT_EQ(r.exit_code, 75) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "run it again")) << r.out;
        EXPECT_FALSE(fs::exists(record_file()) && !record()["measurements"].empty());
        return;
    }
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const json j = result(r);
    EXPECT_EQ(j.value("foreign_writes", 0), 1) << r.out;
    EXPECT_NEAR(j.value("drift_ppm", 1e9), w.ppm, kCoverage * j.value("uncertainty_ppm", 0.0))
        << r.out;
    EXPECT_NEAR(j.value("duration_s", 0.0), w.duration_s, 5) << r.out;
    EXPECT_NEAR(record()["measurements"].back().value("duration_s", 0.0), w.duration_s, 5);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, DriftBesideAnotherWriter,
    ::testing::Values(
        OtherWrite{"aging", "aging@40=20", 3 - 20 * kModelStep, 150 - 40 - 64,
                   "the aging offset is 20, not the 0 it was"},
        OtherWrite{"time", "time@40=+1.5", 3, 110, "the chip's time stepped by +"},
        OtherWrite{"control", "control@40=0x40", 3, 110, "the control register is 0x40"},
        OtherWrite{"time_near_the_end", "time@146=+1.5", 0, 0, "the chip's time stepped by +"}),
    [](const ::testing::TestParamInfo<OtherWrite> &i) { return std::string(i.param.name); });

// Another program's write during calibrate's measurement: said once, and
// nothing trimmed from it; the round starts again at the offset the chip
// holds, and the chip is brought within the target from there. Unnoticed,
// the time step made it measure some 1e5 ppm and write aging 127, the
// aging write a step "from 0" that came from 5.
struct CalibrateWrite {
    const char *name;
    const char *write;
    int measured_at; // the first measurement's offset
};

class CalibrateBesideAnotherWriter : public Rate,
                                     public ::testing::WithParamInterface<CalibrateWrite> {};

TEST_P(CalibrateBesideAnotherWriter, StartsTheRoundAgain) {
    const CalibrateWrite w = GetParam();
    const Result r = tool({"--json", "calibrate", "--target", kTarget},
                          on_board_time({"--drift-ppm", "2.0", "--foreign-write", w.write}));
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    EXPECT_EQ(static_cast<int>(std::count(r.err.begin(), r.err.end(), '\n')), 1) << r.err;
    EXPECT_TRUE(contains(r.err, "calibrate: ") && contains(r.err, "another program wrote"))
        << r.err;
    const json j = result(r);
    EXPECT_TRUE(j.value("reached", false)) << r.out;
    EXPECT_NEAR(j.value("aging_after", 0), 20, 1) << r.out;
    const json rec = record();
    ASSERT_FALSE(rec["measurements"].empty()) << rec.dump();
    const json &first = rec["measurements"][0];
    EXPECT_EQ(first.value("aging", 99), w.measured_at) << rec.dump();
    EXPECT_NEAR(first.value("drift_ppm", 1e9), 2.0 - w.measured_at * kModelStep,
                kCoverage * first.value("uncertainty_ppm", 0.0))
        << rec.dump();
    ASSERT_FALSE(rec["aging_writes"].empty()) << rec.dump();
    EXPECT_EQ(rec["aging_writes"][0].value("from", 99), w.measured_at) << rec.dump();
}

INSTANTIATE_TEST_SUITE_P(Writes, CalibrateBesideAnotherWriter,
                         ::testing::Values(CalibrateWrite{"time", "time@5=+1.5", 0},
                                           CalibrateWrite{"aging", "aging@5=5", 5}),
                         [](const ::testing::TestParamInfo<CalibrateWrite> &i) {
                             return std::string(i.param.name);
                         });

TEST_F(Rate, SigintEndsDriftWithTheResultSoFar) {
    {
        // 12 s of the board's time.
        testsupport::Child c = start({"drift"}, on_board_time({"--drift-ppm", "5"}));
        ASSERT_TRUE(c.wait_for_stdout("measuring", 10s)) << c.err();
        std::this_thread::sleep_for(1200ms);
        c.send(SIGINT);
        const Result r = c.wait(10s);
        EXPECT_EQ(r.term_signal, SIGINT) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "(interrupted)")) << r.out;
        // Judged by the uncertainty it states (12 s on a loaded machine
        // gave 5.538 +- 1.092 ppm).
        double ppm = 0;
        double u = -1;
        const std::size_t at = r.out.find("drift: ");
        ASSERT_NE(at, std::string::npos) << r.out;
        ASSERT_EQ(std::sscanf(r.out.c_str() + at, "drift: %lf ± %lf", &ppm, &u), 2) << r.out;
        EXPECT_GE(u, kPriorOnly) << r.out;
        EXPECT_NEAR(ppm, 5, kCoverage * u) << r.out;
    }
    testsupport::Child c = start({"drift"}, {"--drift-ppm", "5"});
    ASSERT_TRUE(c.wait_for_stdout("measuring", 10s)) << c.err();
    c.send(SIGINT);
    const Result r = c.wait(10s);
    EXPECT_EQ(r.term_signal, SIGINT) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "samples")) << r.err;
}

TEST_F(Rate, CompareGivesItsDriftWithTheUncertainty) {
    // Two samples a second apart on a chip without drift: no uncertainty,
    // and no aging change suggested for a drift that cannot be told.
    const Result two = ctl({"--json", "compare", "--count", "2", "--interval", "1"});
    ASSERT_EQ(two.exit_code, 0) << two.err;
    const json j2 = result(two);
    EXPECT_TRUE(j2["uncertainty_ppm"].is_null()) << two.out;
    EXPECT_EQ(j2.value("suggested_aging", 99), 0) << two.out;
    EXPECT_TRUE(contains(two.err, "no change suggested from a drift without an uncertainty") &&
                !contains(two.err, "within its uncertainty"))
        << two.err;
    // Through the line, a drift within its stated uncertainty.
    const Result r =
        ctl({"--sqw-line", kLine, "--json", "compare", "--count", "12", "--interval", "1"},
            board({"--drift-ppm", "20"}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json j = result(r);
    const double u = j.value("uncertainty_ppm", -1.0);
    EXPECT_GT(u, 0) << r.out;
    EXPECT_LT(u, 1) << r.out;
    EXPECT_NEAR(j.value("drift_ppm", 0.0), 20, kCoverage * u + (kExactEdges ? 0.005 : 0.2))
        << r.out; // 2 decimals
    EXPECT_EQ(j.value("suggested_aging", 0), 127) << r.out;
}

TEST_F(Rate, HctosysCorrectsByTheRecordedDriftSinceSystohc) {
    // A chip 10 ppm fast, measured, then set by systohc while the record
    // is kept; hctosys --correct-drift takes the drift off its time. Every
    // run on the board's time, so that the record's times and the chip's
    // stay on one time line.
    ASSERT_EQ(tool({"drift", "--duration", "10"}, on_board_time({"--drift-ppm", "10"})).exit_code,
              0);
    const Result set = ctl({"--state-dir", state_dir(), "systohc"}, on_board_time({}));
    ASSERT_EQ(set.exit_code, 0) << set.err;
    ASSERT_TRUE(record().contains("set")) << record().dump();
    // 10000 s later on the chip's clock (the record's set moved back).
    json rec = record();
    rec["set"]["time"] = rec["set"]["time"].get<double>() - 10000;
    std::ofstream(record_file()) << rec.dump();
    const Result r = ctl({"--state-dir", state_dir(), "--json", "hctosys", "--correct-drift"},
                         on_board_time({}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // 10 ppm over 10000 s: 0.1 s less.
    EXPECT_NEAR(result(r).value("drift_correction_s", 0.0), -0.1, 0.005) << r.out;
    // Another aging offset since the measurement: no correction, and it
    // says why.
    ASSERT_EQ(ctl({"--state-dir", state_dir(), "aging", "3"}, on_board_time({})).exit_code, 0);
    const Result after = ctl({"--state-dir", state_dir(), "--json", "hctosys", "--correct-drift"},
                             on_board_time({}));
    ASSERT_EQ(after.exit_code, 0) << after.err;
    EXPECT_TRUE(result(after)["drift_correction_s"].is_null()) << after.out;
    EXPECT_TRUE(contains(after.err, "aging offset 3")) << after.err;
}

TEST_F(Rate, StatusShowsTheLastCalibration) {
    // Without a record kept, status says nothing of it.
    EXPECT_FALSE(contains(ctl({"--state-dir", state_dir(), "status"}).out, "calibration"));
    fs::create_directory(state_dir());
    EXPECT_TRUE(
        contains(ctl({"--state-dir", state_dir(), "status"}).out, "last calibration:      none"));
    ASSERT_EQ(tool({"drift", "--duration", "10"}, on_board_time({"--drift-ppm", "-4"})).exit_code,
              0);
    const Result r = ctl({"--state-dir", state_dir(), "--json", "status"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json last = result(r)["last_calibration"];
    EXPECT_NEAR(last.value("drift_ppm", 0.0), -4,
                std::max(0.05, kCoverage * last.value("uncertainty_ppm", 1.0)))
        << r.out;
    EXPECT_EQ(last.value("aging", 99), 0);
}

} // namespace
} // namespace ds3231ctl_e2e
