// The rate learned per temperature: on a simulated chip whose
// compensation leaves a known cubic over temperature (its rate stepping at
// each 64 s conversion, its edges stamped with jitter, the temperature of
// each conversion tagging the samples after it), how often each bin's
// stated 95 % interval holds the curve there; bins that borrow; the aging
// offset that cancels a bin's rate, dithered; input refused.
#include "temperature_table.h"

#include "seeded_random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace {

using namespace ds3231ctl;

using ds3231ctl_test::Random;

// What the compensation leaves: about +-0.5 ppm over 0-40 degrees C.
double residual_ppm(double celsius) {
    const double x = (celsius - 25) / 15;
    return 0.1 + 0.15 * x - 0.25 * x * x + 0.1 * x * x * x;
}

struct SimulatedRun {
    std::vector<TemperatureSample> samples;
    // The curve at each sample's temperature, summed per bin, and the count.
    std::map<int, std::pair<double, int>> truth;
};

// A chip at `aging` (steps of `step` ppm) through a swing of `from` to
// `to` degrees C and back over `span_s`, one sample a second stamped with
// `jitter_us`, its rate stepping by up to +-`tcxo` ppm at each conversion.
SimulatedRun simulate(std::uint64_t seed, double span_s, double from, double to, double tcxo,
                      double jitter_us, int aging, double step) {
    Random rnd(seed);
    SimulatedRun run;
    const double phase = rnd.uniform() * kCompensationPeriodS;
    double offset_ms = 0;
    double rate_ppm = 0;
    int quarters = 0;
    double next_conversion = phase;
    for (double t = 0; t < span_s; t += 1) {
        // The conversion measures the swing (and the sensor's noise), in quarters.
        if (t >= next_conversion || t == 0) {
            const double f = 1 - std::abs(2 * t / span_s - 1);
            const double celsius = from + (to - from) * f + 0.1 * rnd.normal();
            quarters = static_cast<int>(std::lround(celsius * 4));
            rate_ppm = residual_ppm(quarters / 4.0) + tcxo * rnd.symmetric() - step * aging;
            if (t > 0)
                next_conversion += kCompensationPeriodS;
        }
        run.samples.push_back({{t, offset_ms + jitter_us * 1e-3 * rnd.normal(), 0}, quarters});
        auto &[sum, count] = run.truth[bin_of(quarters)];
        sum += residual_ppm(quarters / 4.0);
        ++count;
        offset_ms += rate_ppm * 1e-3; // a ppm is a microsecond a second
    }
    return run;
}

struct CoverageCase {
    double tcxo;
    double jitter_us;
    int aging;
};

TEST(TemperatureTable, EachBinsIntervalHoldsTheResidualOverSeeds) {
    const CoverageCase cases[] = {{0, 5, 0}, {0.1, 5, 0}, {0.3, 5, 4}, {0.3, 100, -7}};
    for (const CoverageCase &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "tcxo " << c.tcxo << " jitter " << c.jitter_us << " aging " << c.aging);
        int bins = 0;
        int held = 0;
        std::vector<double> widths;
        for (std::uint64_t seed = 1; seed <= 12; ++seed) {
            const SimulatedRun r =
                simulate(seed, 6 * 3600, 18, 32, c.tcxo, c.jitter_us, c.aging, 0.1);
            TemperatureTable t;
            ASSERT_GT(learn_rates(t, r.samples, c.aging, 0.1), 0);
            for (const TemperatureBin &b : t.bins) {
                if (!bin_measured(b))
                    continue;
                const auto &[sum, count] = r.truth.at(b.index);
                ++bins;
                held += std::abs(b.rate_ppm - sum / count) <= b.uncertainty_ppm ? 1 : 0;
                widths.push_back(b.uncertainty_ppm);
                EXPECT_GE(b.seconds, kMinBinSeconds);
                EXPECT_GE(b.conversions, static_cast<std::size_t>(b.seconds / 64));
            }
        }
        ASSERT_GE(bins, 12 * 20) << "most of the swing's 28 bins measured in every run";
        EXPECT_GE(held, bins * 93 / 100) << held << " of " << bins;
        // Saying something: the median bin is well inside the curve's range
        // (a stretch's fit bounds the steps it cannot see yet by the prior).
        std::nth_element(widths.begin(), widths.begin() + static_cast<long>(widths.size() / 2),
                         widths.end());
        EXPECT_LT(widths[widths.size() / 2], 0.3) << "median uncertainty";
    }
}

TEST(TemperatureTable, MoreDataNarrowsABinAndKeepsItsMean) {
    const SimulatedRun first = simulate(3, 6 * 3600, 20, 30, 0.1, 5, 0, 0.1);
    const SimulatedRun second = simulate(4, 6 * 3600, 20, 30, 0.1, 5, 0, 0.1);
    TemperatureTable once;
    ASSERT_GT(learn_rates(once, first.samples, 0, 0.1), 0);
    TemperatureTable twice = once;
    ASSERT_GT(learn_rates(twice, second.samples, 0, 0.1), 0);
    const TemperatureBin *a = find_bin(once, bin_of(100));
    const TemperatureBin *b = find_bin(twice, bin_of(100));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_LT(b->uncertainty_ppm, a->uncertainty_ppm);
    EXPECT_GT(b->seconds, a->seconds);
    EXPECT_NEAR(b->rate_ppm, residual_ppm(25.125), b->uncertainty_ppm);
}

TemperatureBin bin(int index, double ppm, double u, double seconds) {
    TemperatureBin b;
    b.index = index;
    b.rate_ppm = ppm;
    b.uncertainty_ppm = u;
    b.seconds = seconds;
    b.conversions = static_cast<std::size_t>(seconds / 64);
    return b;
}

TEST(TemperatureTable, ABinWithTooLittleDataBorrowsAndSaysFromWhere) {
    // Measured at 20.0 and 22.0 C; 21.0 C has a minute of data; 30 C none.
    TemperatureTable t;
    t.bins = {bin(40, 0.2, 0.02, 3600), bin(42, 0.9, 0.5, 60), bin(44, 0.6, 0.04, 1800)};
    const struct {
        int quarters;
        RateSource source;
        double ppm, uncertainty;
    } cases[] = {
        {80, RateSource::measured, 0.2, 0.02},
        {81, RateSource::measured, 0.2, 0.02}, // the other quarter of the bin
        {88, RateSource::measured, 0.6, 0.04},
        {84, RateSource::neighbours, 0.4, 0.03 + 0.2},       // half way, not its own minute
        {82, RateSource::neighbours, 0.3, 0.025 + 0.2},      // a quarter of the way
        {120, RateSource::overall, 0.2 + 0.4 / 2 * 10, NAN}, // the line through both, beyond
        {40, RateSource::overall, 0.2 - 0.4 / 2 * 10, NAN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.quarters);
        const TableRate r = rate_at(t, c.quarters);
        EXPECT_EQ(r.source, c.source) << rate_source_name(r.source);
        EXPECT_NEAR(r.ppm, c.ppm, 1e-9);
        if (!std::isnan(c.uncertainty))
            EXPECT_NEAR(r.uncertainty_ppm, c.uncertainty, 1e-9);
        else
            EXPECT_GT(r.uncertainty_ppm, 0.04) << "beyond the data, wider than either bin";
    }
    // One measured bin: everywhere else its rate; none: the data there is.
    TemperatureTable one;
    one.bins = {bin(40, 0.2, 0.02, 3600), bin(60, 1.5, 0.3, 100)};
    EXPECT_EQ(rate_at(one, 120).source, RateSource::overall);
    EXPECT_NEAR(rate_at(one, 120).ppm, 0.2, 1e-9);
    TemperatureTable thin;
    thin.bins = {bin(60, 1.5, 0.3, 100)};
    EXPECT_EQ(rate_at(thin, 80).source, RateSource::overall);
    EXPECT_NEAR(rate_at(thin, 80).ppm, 1.5, 1e-9);
    EXPECT_EQ(rate_at(TemperatureTable{}, 80).source, RateSource::none);
}

TEST(TemperatureTable, TheAgingCodeCancelsTheRateWithTheStepAtItsTemperature) {
    TemperatureTable t;
    t.bins = {bin(40, 0.37, 0.02, 3600), bin(60, -0.45, 0.02, 3600), bin(80, 30, 0.1, 3600)};
    ASSERT_EQ(note_step(t, 120, 0.125), 0); // 30 C: learned there
    const struct {
        int quarters;
        double record_step;
        double wanted;
        int nearest, low, high;
        bool learned;
    } cases[] = {
        {80, 0.1, 3.7, 4, 3, 4, false},
        {80, 0.05, 7.4, 7, 7, 8, false},
        {80, 5.0, 3.7, 4, 3, 4, false}, // an implausible record step: the default's
        {120, 0.1, -3.6, -4, -4, -3, true},
        {160, 0.1, 127, 127, 127, 127, false}, // 300 steps wanted: the register's end
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.quarters);
        AgingPlan p;
        ASSERT_TRUE(aging_plan(t, c.quarters, c.record_step, p));
        EXPECT_NEAR(p.wanted, c.wanted, 1e-9);
        EXPECT_EQ(p.nearest, c.nearest);
        EXPECT_EQ(p.low, c.low);
        EXPECT_EQ(p.high, c.high);
        EXPECT_EQ(p.step_learned, c.learned);
        EXPECT_NEAR(p.high_share, c.high == c.low ? 0 : c.wanted - c.low, 1e-9);
        // Dithered over the conversions, the mean code is the one wanted.
        for (const std::int64_t n : {10, 64, 1000}) {
            long long sum = 0;
            for (std::int64_t k = 0; k < n; ++k) {
                const int code = dithered_code(p, k);
                EXPECT_TRUE(code == p.low || code == p.high) << code;
                sum += code;
            }
            EXPECT_LE(std::abs(static_cast<double>(sum) / static_cast<double>(n) - p.wanted),
                      1.0 / static_cast<double>(n) + 1e-9)
                << n << " conversions";
        }
    }
    AgingPlan p;
    EXPECT_FALSE(aging_plan(TemperatureTable{}, 100, 0.1, p));
}

TEST(TemperatureTable, BadInputLearnsNothing) {
    const SimulatedRun good = simulate(1, 1800, 25, 25, 0, 5, 0, 0.1);
    struct Case {
        const char *what;
        std::vector<TemperatureSample> samples;
        double step;
    };
    auto backwards = good.samples;
    std::swap(backwards[10], backwards[11]);
    auto nan = good.samples;
    nan[5].offset.offset_ms = NAN;
    auto hot = good.samples;
    hot[5].quarters = 512;
    const Case cases[] = {
        {"times that fall", backwards, 0.1},
        {"a moment twice", {good.samples[0], good.samples[0]}, 0.1},
        {"an offset not a number", nan, 0.1},
        {"beyond the converter", hot, 0.1},
        {"a step of 2 ppm", good.samples, 2.0},
    };
    for (const Case &c : cases) {
        TemperatureTable t;
        t.bins = {bin(40, 0.2, 0.02, 3600)};
        const TemperatureTable before = t;
        EXPECT_EQ(learn_rates(t, c.samples, 0, c.step), -EINVAL) << c.what;
        EXPECT_EQ(t, before) << c.what;
    }
    TemperatureTable t;
    EXPECT_EQ(learn_rates(t, {}, 0, 0.1), 0) << "nothing to learn";
    EXPECT_EQ(learn_rates(t, std::vector(good.samples.begin(), good.samples.begin() + 5), 0, 0.1),
              0)
        << "too short for a drift";
    EXPECT_TRUE(t.bins.empty());
    EXPECT_EQ(note_step(t, 100, 0.01), -EINVAL);
    EXPECT_EQ(note_step(t, -513, 0.1), -EINVAL);
    EXPECT_TRUE(t.bins.empty());
}

} // namespace
