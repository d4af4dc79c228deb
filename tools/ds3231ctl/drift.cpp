#include "drift.h"

#include "command_line.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace ds3231ctl {

namespace {

constexpr double kPpmPerMsPerS = 1000.0; // a millisecond a second is 1000 ppm
// The chip's temperature compensation moves its rate at each conversion,
// every 64 s: the rate's wander is judged over blocks of that length.
constexpr double kCompensationPeriodS = 64;
constexpr int kMinBlocks = 3;
constexpr int kMaxBlocks = 4096;

// A least-squares line through samples: its slope (ms per s), the means
// it passes through and the moments' sum of squares about their mean.
struct Line {
    double slope = 0;
    double mx = 0;
    double my = 0;
    double sxx = 0;
};

// False for fewer than two samples or all at one moment.
bool fit_line(std::span<const OffsetSample> s, Line &l) {
    if (s.size() < 2)
        return false;
    const auto n = static_cast<double>(s.size());
    l = Line{};
    for (const OffsetSample &x : s) {
        l.mx += x.at_s;
        l.my += x.offset_ms;
    }
    l.mx /= n;
    l.my /= n;
    double sxy = 0;
    for (const OffsetSample &x : s) {
        sxy += (x.at_s - l.mx) * (x.offset_ms - l.my);
        l.sxx += (x.at_s - l.mx) * (x.at_s - l.mx);
    }
    if (!(l.sxx > 0))
        return false;
    l.slope = sxy / l.sxx;
    return true;
}

struct Wander {
    double slope_var = 0; // the variance the wander adds to the whole run's slope
    int blocks = 0;
};

// The chip's rate between its compensation's updates: the run cut into
// blocks of about one update period, the scatter of their slopes beyond
// what the jitter explains, as the variance of the whole run's mean rate.
Wander wander(std::span<const OffsetSample> s, double jitter_var) {
    Wander w;
    const double span = s.back().at_s - s.front().at_s;
    const int k = static_cast<int>(span / kCompensationPeriodS);
    if (k < kMinBlocks)
        return w;
    const double length = span / k;
    std::array<double, kMaxBlocks> slopes{};
    double jitter_part = 0;
    int used = 0;
    std::size_t begin = 0;
    for (int b = 0; b < k && used < kMaxBlocks; ++b) {
        const double end_at = s.front().at_s + (b + 1) * length;
        std::size_t end = begin;
        while (end < s.size() && (s[end].at_s < end_at || b == k - 1))
            ++end;
        Line l;
        if (end - begin >= 3 && fit_line(s.subspan(begin, end - begin), l)) {
            slopes[static_cast<std::size_t>(used++)] = l.slope;
            jitter_part += jitter_var / l.sxx;
        }
        begin = end;
    }
    if (used < kMinBlocks)
        return w;
    double mean = 0;
    for (int i = 0; i < used; ++i)
        mean += slopes[static_cast<std::size_t>(i)];
    mean /= used;
    double scatter = 0;
    for (int i = 0; i < used; ++i) {
        const double e = slopes[static_cast<std::size_t>(i)] - mean;
        scatter += e * e;
    }
    scatter /= used - 1;
    w.slope_var = std::max(0.0, scatter - jitter_part / used) / used;
    w.blocks = used;
    return w;
}

} // namespace

Drift fit_drift(std::span<const OffsetSample> samples) {
    Drift d;
    Line line;
    if (!fit_line(samples, line))
        return d;
    const auto n = static_cast<double>(samples.size());
    const double slope = line.slope;
    const double mx = line.mx;
    const double my = line.my;
    const double sxx = line.sxx;
    d.known = true;
    d.ppm = slope * kPpmPerMsPerS;
    d.span_s = samples.back().at_s - samples.front().at_s;
    d.samples = samples.size();
    d.uncertainty_ppm = INFINITY;
    if (samples.size() < 3)
        return d;
    // The scatter about the line, and the timestamps' own jitter from the
    // differences of neighbouring residuals (a wandering rate bends the
    // offsets slowly; from one sample to the next it adds almost nothing).
    double ss = 0;
    double ds = 0;
    double prev = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const OffsetSample &s = samples[i];
        const double r = s.offset_ms - (my + slope * (s.at_s - mx));
        ss += r * r;
        if (i > 0)
            ds += (r - prev) * (r - prev);
        prev = r;
    }
    const double jitter_var = ds / (2 * (n - 1));
    const double slope_var = ss / (n - 2) / sxx;
    const Wander w = wander(samples, jitter_var);
    const double var = slope_var + w.slope_var;
    const double dof = w.slope_var > slope_var ? w.blocks - 1.0 : n - 2;
    d.uncertainty_ppm =
        std::max(kMinUncertaintyPpm, t_quantile_975(dof) * std::sqrt(var) * kPpmPerMsPerS);
    return d;
}

double t_quantile_975(double dof) {
    static constexpr std::array<double, 30> kTable{
        12.706, 4.303, 3.182, 2.776, 2.571, 2.447, 2.365, 2.306, 2.262, 2.228,
        2.201,  2.179, 2.160, 2.145, 2.131, 2.120, 2.110, 2.101, 2.093, 2.086,
        2.080,  2.074, 2.069, 2.064, 2.060, 2.056, 2.052, 2.048, 2.045, 2.042};
    if (!(dof >= 1))
        return kTable[0];
    if (dof < static_cast<double>(kTable.size())) {
        // Between two whole degrees of freedom: the larger t, to be safe.
        return kTable[static_cast<std::size_t>(dof) - 1];
    }
    // The Cornish-Fisher expansion about the normal's 1.95996.
    constexpr double z = 1.959964;
    const double z3 = z * z * z;
    const double z5 = z3 * z * z;
    return z + (z3 + z) / (4 * dof) + (5 * z5 + 16 * z3 + 3 * z) / (96 * dof * dof);
}

int suggested_aging(int aging, double ppm, double ppm_per_step) {
    // A fast chip (drift > 0) wants a larger offset: positive slows it.
    const double wanted = aging + ppm / ppm_per_step;
    if (!std::isfinite(wanted))
        return wanted > 0 ? kAgingMax : kAgingMin;
    return static_cast<int>(std::clamp(std::round(wanted), static_cast<double>(kAgingMin),
                                       static_cast<double>(kAgingMax)));
}

} // namespace ds3231ctl
