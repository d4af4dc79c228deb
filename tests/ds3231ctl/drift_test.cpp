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
        {0, 0.0, 0},       {0, 1.0, 10},       {-3, 0.3, 0},     {5, -0.26, 2},
        {0, 0.05, 1},      {0, -0.05, -1},     {0, 0.04, 0},     {100, 5.0, 127},
        {-100, -5.0, -128}, {0, 5000.0, 127}, {0, -1e300, -128}, {0, INFINITY, 127},
    };
    for (const Case &c : cases)
        EXPECT_EQ(suggested_aging(c.aging, c.ppm), c.suggested) << c.aging << " " << c.ppm;
}

} // namespace
