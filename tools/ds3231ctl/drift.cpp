#include "drift.h"

#include "command_line.h"

#include <algorithm>
#include <cmath>

namespace ds3231ctl {

namespace {

constexpr double kPpmPerAgingStep = 0.1;
constexpr double kPpmPerMsPerS = 1000.0; // a millisecond a second is 1000 ppm

} // namespace

Drift fit_drift(std::span<const OffsetSample> samples) {
    Drift d;
    if (samples.size() < 2)
        return d;
    const auto n = static_cast<double>(samples.size());
    double mx = 0;
    double my = 0;
    for (const OffsetSample &s : samples) {
        mx += s.at_s;
        my += s.offset_ms;
    }
    mx /= n;
    my /= n;
    double sxy = 0;
    double sxx = 0;
    for (const OffsetSample &s : samples) {
        sxy += (s.at_s - mx) * (s.offset_ms - my);
        sxx += (s.at_s - mx) * (s.at_s - mx);
    }
    if (!(sxx > 0))
        return d;
    d.known = true;
    d.ppm = sxy / sxx * kPpmPerMsPerS;
    d.span_s = samples.back().at_s - samples.front().at_s;
    return d;
}

int suggested_aging(int aging, double ppm) {
    // A fast chip (drift > 0) wants a larger offset: positive slows it.
    const double wanted = aging + ppm / kPpmPerAgingStep;
    if (!std::isfinite(wanted))
        return wanted > 0 ? kAgingMax : kAgingMin;
    return static_cast<int>(std::clamp(std::round(wanted), static_cast<double>(kAgingMin),
                                       static_cast<double>(kAgingMax)));
}

} // namespace ds3231ctl
