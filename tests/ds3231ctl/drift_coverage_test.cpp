// How often fit_drift's 95 % interval holds the chip's mean rate, on a
// simulated chip: its rate stepping at each 64 s conversion by up to +-X
// ppm around its mean, its edges stamped through the square wave (the
// kernel's stamp, with jitter) or found in the registers (a poll's bracket,
// an edge every 3 s), on a quiet machine or one whose reads are now and
// then preempted for milliseconds. Pure computation, seeded.
#include "drift.h"

#include "seeded_random.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace ds3231ctl;

using ds3231ctl_test::Random;

enum class Path { line, registers };

struct Chip {
    double mean_ppm = 0;
    double step_ppm = 0; // X: each conversion's rate is mean + U(-X, X)
    double phase_s = 0;  // where the first conversion before 0 began
    std::vector<double> steps;

    // The chip minus the system time (ms) at system time t (s) from 0.
    double offset_ms(double t) const {
        const double since = t + phase_s; // from the conversion before 0
        const auto k = static_cast<std::size_t>(since / kCompensationPeriodS);
        const double in = since - static_cast<double>(k) * kCompensationPeriodS;
        // Each whole conversion before k, less the part of the first before 0.
        const double whole = k == 0 ? 0 : ends_ms[k - 1];
        return whole + (mean_ppm + step_ppm * steps[k]) * in / 1000 - start_ms;
    }
    // The offset gained by the end of each conversion, from its start.
    std::vector<double> ends_ms;
    double start_ms = 0;
    void prepare() {
        double sum = 0;
        for (const double u : steps) {
            sum += (mean_ppm + step_ppm * u) * kCompensationPeriodS / 1000;
            ends_ms.push_back(sum);
        }
        start_ms = (mean_ppm + step_ppm * steps[0]) * phase_s / 1000;
    }
};

struct Machine {
    Path path = Path::line;
    double jitter_us = 0;
    bool loaded = false; // 3 % of the samples preempted for 1-20 ms
};

constexpr double kPreemptedShare = 0.03;

// One run of `span_s`: the samples the tool would take.
std::vector<OffsetSample> run(const Chip &chip, const Machine &m, double span_s, Random &rnd) {
    std::vector<OffsetSample> s;
    const double every = m.path == Path::line ? 1 : 3;
    for (double t = 0; t <= span_s + 1e-9; t += every) {
        double error_ms = m.jitter_us / 1000 * rnd.normal(); // the stamp's, late > 0
        double bracket_ms = 0;
        const double delay_ms =
            m.loaded && rnd.uniform() < kPreemptedShare ? 1 + 19 * rnd.uniform() : 0;
        if (m.path == Path::line) {
            error_ms += delay_ms; // a late stamp
        } else {
            // Polls 0.25 ms apart, a read of 0.15 ms: the edge lies in the
            // bracket from the last read of the old second to the end of the
            // first read of the new one, the tool takes the middle of the
            // reads' starts. A preempted read widens the bracket.
            constexpr double kPollMs = 0.25;
            constexpr double kReadMs = 0.15;
            bracket_ms = kPollMs + kReadMs + delay_ms;
            const double edge_in = bracket_ms * rnd.uniform();
            error_ms += (bracket_ms - kReadMs) / 2 - edge_in;
        }
        s.push_back({t + error_ms / 1000, chip.offset_ms(t) - error_ms, bracket_ms});
    }
    return s;
}

Chip chip_for(double step_ppm, double span_s, Random &rnd) {
    Chip c;
    c.mean_ppm = 20 * rnd.symmetric();
    c.step_ppm = step_ppm;
    c.phase_s = kCompensationPeriodS * rnd.uniform();
    const auto conversions = static_cast<std::size_t>(span_s / kCompensationPeriodS) + 3;
    for (std::size_t k = 0; k < conversions; ++k)
        c.steps.push_back(rnd.symmetric());
    c.prepare();
    return c;
}

struct Row {
    Path path;
    double jitter_us;
    double step_ppm;
    double span_s;
    bool loaded;
};

std::string name(const Row &r) {
    std::array<char, 128> b{};
    std::snprintf(b.data(), b.size(), "%s, jitter %.0f us, steps %.1f ppm, %.0f s%s",
                  r.path == Path::line ? "line" : "registers", r.jitter_us, r.step_ppm, r.span_s,
                  r.loaded ? ", loaded" : "");
    return b.data();
}

// The share of runs whose interval holds the mean rate.
double coverage(const Row &r, int runs) {
    int held = 0;
    for (int i = 0; i < runs; ++i) {
        Random rnd(static_cast<std::uint64_t>(i) * 7919 + static_cast<std::uint64_t>(r.span_s));
        const Chip chip = chip_for(r.step_ppm, r.span_s, rnd);
        const Drift d = fit_drift(run(chip, {r.path, r.jitter_us, r.loaded}, r.span_s, rnd));
        held += std::abs(d.ppm - chip.mean_ppm) <= d.uncertainty_ppm ? 1 : 0;
    }
    return static_cast<double>(held) / runs;
}

constexpr double kLeastCoverage = 0.93;

// Every row of jitter, steps, span and load for one path: 1000 runs (300
// over an hour), so that an interval that holds 95 % of the time shows at
// least 93 % in each.
void every_row(Path path) {
    for (const double jitter : {0.0, 5.0, 100.0})
        for (const double step : {0.0, 0.1, 0.3, 0.5})
            for (const double span : {10.0, 35.0, 200.0, 600.0, 3600.0})
                for (const bool loaded : {false, true}) {
                    const Row r{path, jitter, step, span, loaded};
                    EXPECT_GE(coverage(r, span < 1000 ? 1000 : 300), kLeastCoverage) << name(r);
                }
}

TEST(DriftCoverage, TheIntervalHoldsTheMeanRateOnTheLine) { every_row(Path::line); }

TEST(DriftCoverage, TheIntervalHoldsTheMeanRateOnTheRegisters) { every_row(Path::registers); }

// calibrate's measurement: it ends as soon as its uncertainty is at most
// half the target (0.05 of 0.1 ppm), or after half its hour. The tool
// checks at every sample; here every sample over the first conversion,
// then at every 5 % more span (a fit is O(samples)).
TEST(DriftCoverage, AMeasurementThatEndsOnceItsUncertaintyIsSmallStillHolds) {
    constexpr double kEnoughPpm = 0.05;
    constexpr double kLongestS = 1800;
    constexpr int kRuns = 200;
    for (const Path path : {Path::line, Path::registers})
        for (const double step : {0.0, 0.1, 0.3, 0.5}) {
            int held = 0;
            int ended_early = 0;
            for (int i = 0; i < kRuns; ++i) {
                Random rnd(static_cast<std::uint64_t>(i) + 1);
                const Chip chip = chip_for(step, kLongestS, rnd);
                const std::vector<OffsetSample> all = run(chip, {path, 5, false}, kLongestS, rnd);
                Drift d;
                double next_check = 0;
                for (std::size_t n = 3; n <= all.size(); ++n) {
                    const double span = all[n - 1].at_s;
                    if (n < all.size() && span < next_check)
                        continue;
                    next_check = span < kCompensationPeriodS ? 0 : span * 1.05;
                    d = fit_drift(std::span(all).first(n));
                    if (d.span_s >= 10 && d.uncertainty_ppm <= kEnoughPpm) {
                        ++ended_early;
                        break;
                    }
                }
                held += std::abs(d.ppm - chip.mean_ppm) <= d.uncertainty_ppm ? 1 : 0;
            }
            EXPECT_GE(static_cast<double>(held) / kRuns, kLeastCoverage)
                << (path == Path::line ? "line" : "registers") << ", steps " << step << " ppm, "
                << ended_early << " ended early";
        }
}

// A chip without steps, an hour through the line at 20 us of jitter: the
// blocks' slopes scatter as much as the jitter makes them, and the run
// shows the steps well below the prior (the jitter's share taken out of
// the scatter), the uncertainty with them.
TEST(DriftCoverage, AnHourWithoutStepsShowsThemSmall) {
    for (int i = 0; i < 20; ++i) {
        Random rnd(static_cast<std::uint64_t>(i) + 1);
        const Chip chip = chip_for(0, 3600, rnd);
        const Drift d = fit_drift(run(chip, {Path::line, 20, false}, 3600, rnd));
        EXPECT_LT(d.wander_ppm, 0.3) << i;
        EXPECT_LT(d.uncertainty_ppm, 0.05) << i;
        EXPECT_LE(std::abs(d.ppm - chip.mean_ppm), d.uncertainty_ppm) << i;
    }
}

} // namespace
