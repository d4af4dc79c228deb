/*
 * Turns printed lines into numbers with sscanf, then reduces them to single figures. time_within
 * takes the points parse_drift_text returns, ends_ppm the readings of parse_compare_text. Each
 * parser reads its stream to the end.
 */
#include "drift_traces.h"

#include <cstdio>
#include <string>

namespace bench {

std::vector<DriftPoint> parse_drift_text(std::istream &in) {
    std::vector<DriftPoint> points;
    std::string line;
    while (std::getline(in, line)) {
        DriftPoint p;
        // Asking for all 4 conversions drops lines that match only in part.
        if (std::sscanf(line.c_str(), "%lf s: %lf ± %lf ppm (%ld samples", &p.t_s, &p.ppm,
                        &p.uncertainty_ppm, &p.samples) == 4 ||
            std::sscanf(line.c_str(), "drift: %lf ± %lf ppm (95 %%) over %lf s, %ld samples",
                        &p.ppm, &p.uncertainty_ppm, &p.t_s, &p.samples) == 4)
            points.push_back(p);
    }
    return points;
}

std::optional<double> time_within(const std::vector<DriftPoint> &points, double target_ppm) {
    std::optional<double> since;
    for (const DriftPoint &p : points) {
        // With target 0.1, uncertainties 0.09 at 60 s, 0.2 at 120 s and 0.08 at 180 s give 180.
        if (p.uncertainty_ppm > target_ppm)
            since.reset();
        else if (!since)
            since = p.t_s;
    }
    return since;
}

CompareReadings parse_compare_text(std::istream &in) {
    CompareReadings r;
    std::string line;
    while (std::getline(in, line)) {
        double offset = 0;
        // Room for %2s and its terminating null.
        char unit[3] = {};
        DriftPoint fit;
        if (std::sscanf(line.c_str(), "%lf %2s", &offset, unit) == 2 && std::string(unit) == "ms")
            r.offsets_ms.push_back(offset);
        else if (std::sscanf(line.c_str(), "drift: %lf ± %lf ppm (95 %%) over %lf s", &fit.ppm,
                             &fit.uncertainty_ppm, &fit.t_s) == 3)
            r.fit = fit;
    }
    return r;
}

std::optional<double> ends_ppm(const CompareReadings &r) {
    // The span is the divisor, so it must be positive: 1.0 to 4.6 ms over 3600 s gives 1 ppm.
    if (r.offsets_ms.size() < 2 || !r.fit || r.fit->t_s <= 0)
        return std::nullopt;
    // ms of offset per s of span, in millionths.
    return (r.offsets_ms.back() - r.offsets_ms.front()) / r.fit->t_s * 1e3;
}

} // namespace bench
