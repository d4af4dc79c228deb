// Reading ds3231ctl's drift and compare output as the benchmark's drift
// rows need it: the progress lines a measurement prints (one a minute in a
// pipe) and its result, and the readings of a compare run.
#pragma once

#include <istream>
#include <optional>
#include <vector>

namespace bench {

// One stated drift: at t_s seconds of the measurement, ppm ± uncertainty
// (95 %), from that many samples.
struct DriftPoint {
    double t_s = 0;
    double ppm = 0;
    double uncertainty_ppm = 0;
    long samples = 0;
};

// The progress lines with a drift ("60 s: +1.300 ± 0.123 ppm (61
// samples)") and the result line ("drift: +1.300 ± 0.045 ppm (95 %) over
// 601 s, ..."), in their order; the result is the last point. Lines still
// measuring, and any other text, are skipped.
std::vector<DriftPoint> parse_drift_text(std::istream &in);

// The first moment from which every stated uncertainty is within the
// target, the result's included: the time of the point after the last one
// beyond it. Nothing when the last is beyond it, or there are no points.
std::optional<double> time_within(const std::vector<DriftPoint> &points, double target_ppm);

// A compare run of several readings: each reading's chip-minus-system
// offset, and the tool's fit over them when it printed one.
struct CompareReadings {
    std::vector<double> offsets_ms;
    std::optional<DriftPoint> fit; // t_s is the readings' span
};
CompareReadings parse_compare_text(std::istream &in);

// The drift a user gets from the first and the last reading alone, over
// the span between them the tool's fit states (ppm); nothing with fewer
// than two readings or no fit.
std::optional<double> ends_ppm(const CompareReadings &r);

} // namespace bench
