// The drift behind compare --count: the least-squares slope of the offset
// samples, and the aging offset that would cancel it.
#include "drift.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using namespace ds3231ctl;

// Offsets on a line of `ppm` through `start_ms` at the moments `at`, plus
// `wobble` (ms) on each sample.
std::vector<OffsetSample> line(double ppm, double start_ms, const std::vector<double> &at,
                               const std::vector<double> &wobble = {}) {
    std::vector<OffsetSample> s;
    for (std::size_t i = 0; i < at.size(); ++i) {
        const double w = i < wobble.size() ? wobble[i] : 0;
        s.push_back({at[i], start_ms + (at[i] - at[0]) * ppm / 1000.0 + w});
    }
    return s;
}

TEST(Drift, TheSlopeOfTheOffsetsInPpm) {
    struct Case {
        double ppm;
        double start_ms;
        std::vector<double> at;
    };
    const std::vector<Case> cases = {
        {5000, -0.4, {1797918067.0, 1797918068.0, 1797918069.0}}, // epoch-sized moments
        {-2.5, 12.0, {0, 60, 120, 180, 240, 300, 360, 420, 480, 540}},
        {0.1, 0, {10, 10.5, 13, 100}},
        {0, 3, {1, 2}},
    };
    for (const Case &c : cases) {
        const Drift d = fit_drift(line(c.ppm, c.start_ms, c.at));
        ASSERT_TRUE(d.known) << c.ppm;
        EXPECT_NEAR(d.ppm, c.ppm, 1e-3 + std::abs(c.ppm) * 1e-6) << c.ppm;
        EXPECT_DOUBLE_EQ(d.span_s, c.at.back() - c.at.front());
    }
    // A wobble of 1 ms that does not follow time (+ - - + + - - +) leaves
    // the least-squares slope of a 2 ppm line as it is, although it is as
    // large as the whole drift (1.4 ms) and moves every pair of samples.
    const std::vector<double> at{0, 100, 200, 300, 400, 500, 600, 700};
    const Drift noisy = fit_drift(line(2, 0, at, {1, -1, -1, 1, 1, -1, -1, 1}));
    EXPECT_NEAR(noisy.ppm, 2, 1e-9);
    // Uneven wobble tilts it, in its own direction.
    EXPECT_GT(fit_drift(line(2, 0, at, {-1, 0, 0, 0, 0, 0, 0, 1})).ppm, 2.5);
}

TEST(Drift, UnknownWithoutTwoMoments) {
    EXPECT_FALSE(fit_drift({}).known);
    EXPECT_FALSE(fit_drift(line(10, 1, {5})).known);
    const std::vector<OffsetSample> same_moment{{7, 1}, {7, 2}, {7, 3}};
    EXPECT_FALSE(fit_drift(same_moment).known);
}

TEST(Drift, SuggestedAgingCancelsTheDriftWithinTheRegister) {
    struct Case {
        int aging;
        double ppm;
        int suggested;
    };
    const std::vector<Case> cases = {
        {0, 0.0, 0},        {0, 1.0, 10},     {-3, 0.3, 0},      {5, -0.26, 2},
        {0, 0.05, 1},       {0, -0.05, -1},   {0, 0.04, 0},      {100, 5.0, 127},
        {-100, -5.0, -128}, {0, 5000.0, 127}, {0, -1e300, -128}, {0, INFINITY, 127},
    };
    for (const Case &c : cases)
        EXPECT_EQ(suggested_aging(c.aging, c.ppm), c.suggested) << c.aging << " " << c.ppm;
}

TEST(Calibration, AMeasurementEndsAtHalfTheTargetAndReachesItWithItsWholeInterval) {
    const auto fit = [](double uncertainty, std::size_t samples, double span) {
        Drift d;
        d.known = true;
        d.uncertainty_ppm = uncertainty;
        d.samples = samples;
        d.span_s = span;
        return d;
    };
    struct Done {
        Drift d;
        double target;
        bool done;
    };
    const std::vector<Done> done = {
        {fit(0.05, 30, 30), 0.1, true},    {fit(0.051, 30, 30), 0.1, false},
        {fit(0.07, 30, 30), 0.1, false},   {fit(0.1, 30, 30), 0.1, false},
        {fit(0.5, 30, 30), 1.0, true},     {fit(0.001, 2, 30), 0.1, false},
        {fit(0.001, 30, 9.9), 0.1, false}, {fit(INFINITY, 30, 30), 0.1, false},
    };
    for (const Done &c : done)
        EXPECT_EQ(measurement_done(c.d, c.target), c.done)
            << c.d.uncertainty_ppm << " of " << c.target;
    struct Reached {
        double ppm;
        double uncertainty;
        bool reached;
    };
    const std::vector<Reached> reached = {
        {0.04, 0.05, true},   {-0.04, 0.05, true}, {0.06, 0.05, false}, {-0.06, 0.05, false},
        {0.0, 0.11, false},   {0.09, 0.0, true},   {0.0, NAN, false},   {NAN, 0.01, false},
        {0.099, 0.02, false}, {-0.03, 0.07, true},
    };
    for (const Reached &c : reached)
        EXPECT_EQ(target_reached(c.ppm, c.uncertainty, 0.1), c.reached)
            << c.ppm << " +- " << c.uncertainty;
}

TEST(Calibration, TheStepLearnedFromTwoOffsets) {
    struct Case {
        double before;
        int from;
        double after;
        int to;
        double step; // NaN: none learned
    };
    const std::vector<Case> cases = {
        {-2.0, 0, 0.02, -20, 0.101}, // slower at a larger offset: a positive step
        {1.2, 0, 0.0, 12, 0.1},      {0.5, 3, 0.2, 6, 0.1},  {1.0, 0, 1.0, 5, NAN},
        {1.0, 0, 1.5, 5, NAN},       {1.0, 2, 0.5, 2, NAN},  {1.0, 0, 0.9, 10, NAN},
        {5.0, 0, 0.0, 4, NAN},       {0.3, 0, -0.1, 4, 0.1},
    };
    for (const Case &c : cases) {
        const double s = learned_step(c.before, c.from, c.after, c.to);
        if (std::isnan(c.step))
            EXPECT_TRUE(std::isnan(s))
                << c.before << " at " << c.from << ", " << c.after << " at " << c.to << ": " << s;
        else
            EXPECT_NEAR(s, c.step, 1e-9) << c.before << " at " << c.from;
    }
}

} // namespace

namespace {

using namespace ds3231ctl;

// A fixed pseudo-random sequence: uniform in [-1, 1).
class Noise {
public:
    explicit Noise(unsigned seed) : state_(seed * 2654435761U + 1) {}
    double next() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state_ >> 11) / static_cast<double>(1ULL << 52) - 1.0;
    }
    // Roughly normal: the sum of four uniforms, scaled to a unit deviation.
    double normal() { return (next() + next() + next() + next()) * 0.8660254; }

private:
    unsigned long long state_;
};

// Samples a second apart over `seconds` of a chip at `ppm`: each stamp
// off by `jitter_ms` (normal), and the rate stepping by up to
// `wander_ppm` around its mean every `period_s`.
std::vector<OffsetSample> measured(double ppm, int seconds, double jitter_ms, double wander_ppm,
                                   int period_s, Noise &noise) {
    std::vector<OffsetSample> s;
    double offset = 0;
    double rate = ppm + wander_ppm * noise.next();
    for (int t = 0; t <= seconds; ++t) {
        if (t > 0 && period_s > 0 && t % period_s == 0)
            rate = ppm + wander_ppm * noise.next();
        s.push_back({static_cast<double>(t), offset + jitter_ms * noise.normal()});
        offset += rate / 1000.0; // ms a second
    }
    return s;
}

// How often the 95 % interval holds the mean rate, over many runs.
double coverage(double jitter_ms, double wander_ppm, int period_s, int seconds) {
    constexpr int kRuns = 400;
    int held = 0;
    for (int i = 0; i < kRuns; ++i) {
        Noise noise(static_cast<unsigned>(i) + 1);
        const Drift d = fit_drift(measured(1.5, seconds, jitter_ms, wander_ppm, period_s, noise));
        held += std::abs(d.ppm - 1.5) <= d.uncertainty_ppm ? 1 : 0;
    }
    return static_cast<double>(held) / kRuns;
}

TEST(DriftUncertainty, The95PercentIntervalHoldsTheRateAsOftenAsItSays) {
    // Timestamp jitter alone, so large over 12 s that the compensation's
    // steps do not matter: the interval is as wide as it must be, no wider
    // (drift_coverage_test.cpp holds it against every kind of run).
    EXPECT_NEAR(coverage(0.1, 0, 0, 12), 0.95, 0.035);
}

TEST(DriftUncertainty, ShrinksWithDurationGrowsWithJitterAndHasAFloor) {
    Noise a(7);
    Noise b(7);
    Noise c(7);
    const Drift short_run = fit_drift(measured(2, 30, 0.1, 0, 0, a));
    const Drift long_run = fit_drift(measured(2, 120, 0.1, 0, 0, b));
    const Drift noisy = fit_drift(measured(2, 30, 1.0, 0, 0, c));
    // Four times as long: the slope's error falls as T^-1.5, eightfold.
    EXPECT_GT(short_run.uncertainty_ppm / long_run.uncertainty_ppm, 5);
    EXPECT_LT(short_run.uncertainty_ppm / long_run.uncertainty_ppm, 12);
    EXPECT_NEAR(noisy.uncertainty_ppm / short_run.uncertainty_ppm, 10, 3);
    // Exact samples over less than a conversion: what steps of up to the
    // prior's could do to the mean rate (one step, uniform, as a 95 %
    // normal bound); over 300 s (three periods at each block offset) they
    // show no steps, and the floor remains, not zero.
    Noise d(1);
    const Drift exact = fit_drift(measured(2, 30, 0, 0, 0, d));
    EXPECT_NEAR(exact.uncertainty_ppm, 1.959964 * kWanderPriorPpm / std::sqrt(3.0), 1e-6);
    EXPECT_DOUBLE_EQ(exact.wander_ppm, kWanderPriorPpm);
    Noise e(1);
    const Drift exact_long = fit_drift(measured(2, 300, 0, 0, 0, e));
    EXPECT_DOUBLE_EQ(exact_long.uncertainty_ppm, kMinUncertaintyPpm);
    EXPECT_NEAR(exact_long.wander_ppm, 0, 1e-6);
    // Two samples give a slope, no scatter to judge it by.
    const std::vector<OffsetSample> two{{0, 0}, {10, 0.01}};
    EXPECT_TRUE(std::isinf(fit_drift(two).uncertainty_ppm));
}

TEST(DriftUncertainty, APreemptedSampleIsLeftOut) {
    // A 3 ppm chip over 36 s, an edge every 3 s on the register path, each
    // in a bracket of 0.4 ms and off by up to 0.1 ms; one read preempted.
    struct Case {
        std::size_t which;
        double error_ms;   // the preempted sample's
        double bracket_ms; // 0: the kernel stamped it (the line)
    };
    const std::vector<Case> cases = {
        {6, -8, 8.4}, // a wide bracket, the edge placed late in it
        {12, 6, 6.4}, // the last
        {0, -5, 0},   // a late stamp without a bracket: it jumps off
        {7, 4, 0},
    };
    const std::vector<double> wobble{0.1,   -0.05, 0, 0.08,  -0.1, 0.02, 0,
                                     -0.07, 0.05,  0, -0.02, 0.09, -0.04};
    for (const Case &c : cases) {
        std::vector<OffsetSample> s;
        for (std::size_t i = 0; i < wobble.size(); ++i) {
            const double t = 3.0 * static_cast<double>(i);
            const bool hit = i == c.which;
            s.push_back({t, t * 3 / 1000 + (hit ? c.error_ms : wobble[i]),
                         c.bracket_ms > 0 ? (hit ? c.bracket_ms : 0.4) : 0});
        }
        const Drift d = fit_drift(s);
        EXPECT_EQ(d.dropped, 1U) << c.which;
        EXPECT_EQ(d.samples, wobble.size()) << c.which;
        EXPECT_NEAR(d.ppm, 3, d.uncertainty_ppm) << c.which;
        EXPECT_LT(d.uncertainty_ppm, 30) << c.which; // 8 ms over 36 s would be 200 ppm
    }
    // Neither rule drops samples for being as wide or as scattered as the
    // others are.
    std::vector<OffsetSample> even;
    for (std::size_t i = 0; i < wobble.size(); ++i)
        even.push_back({3.0 * static_cast<double>(i), wobble[i] * 20, 0.4 + wobble[i]});
    EXPECT_EQ(fit_drift(even).dropped, 0U);
}

TEST(DriftUncertainty, StudentsTForTheDegreesOfFreedom) {
    EXPECT_NEAR(t_quantile_975(1), 12.706, 1e-3);
    EXPECT_NEAR(t_quantile_975(10), 2.228, 1e-3);
    EXPECT_NEAR(t_quantile_975(30), 2.042, 2e-3);
    EXPECT_NEAR(t_quantile_975(60), 2.000, 2e-3);
    EXPECT_NEAR(t_quantile_975(1e6), 1.960, 1e-3);
    EXPECT_NEAR(t_quantile_975(0.3), 12.706, 1e-3); // below one: one
    for (double dof = 1; dof < 200; dof += 0.5)
        EXPECT_GE(t_quantile_975(dof), t_quantile_975(dof + 0.5)) << dof;
}

} // namespace
