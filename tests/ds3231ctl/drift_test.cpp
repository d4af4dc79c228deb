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
    // Timestamp jitter alone, few samples and many.
    EXPECT_NEAR(coverage(0.1, 0, 0, 12), 0.95, 0.035);
    EXPECT_NEAR(coverage(0.005, 0, 0, 300), 0.95, 0.035);
    // A rate that wanders 0.5 ppm every 64 s (the compensation's steps)
    // over ten minutes: the wander's runs must not pass for precision.
    // With the steps' mean over the run taken as the drift, a few
    // intervals of the 400 fall short of it more than jitter would
    // make, so the floor is a little lower.
    EXPECT_GT(coverage(0.005, 0.5, 64, 600), 0.85);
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
    // Exact samples: the floor, not zero.
    Noise d(1);
    EXPECT_DOUBLE_EQ(fit_drift(measured(2, 30, 0, 0, 0, d)).uncertainty_ppm, kMinUncertaintyPpm);
    // Two samples give a slope, no scatter to judge it by.
    const std::vector<OffsetSample> two{{0, 0}, {10, 0.01}};
    EXPECT_TRUE(std::isinf(fit_drift(two).uncertainty_ppm));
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
