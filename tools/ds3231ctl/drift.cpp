#include "drift.h"

#include "command_line.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace ds3231ctl {

namespace {

constexpr double kPpmPerMsPerS = 1000.0; // a millisecond a second is 1000 ppm
constexpr double kZ975 = 1.959964;
constexpr double kZ95 = 1.644854;
// The rate's wander is judged over blocks of one compensation period at
// kPhases offsets, and needs kMinBlocks of them at each.
constexpr int kMinBlocks = 3;
constexpr int kPhases = 4;
// The steps' variance a block of one period sees, on average over kPhases
// offsets a quarter period apart, wherever the conversions fall: a block
// that straddles two by p and 1 - p sees p^2 + (1 - p)^2 of it; the
// least such average (at p = 1/8, 3/8, 5/8, 7/8) is 21/32.
constexpr double kBlockShare = 21.0 / 32.0;
// Where the conversions fall within the run is unknown: the wander's
// weight on the slope is taken at the worst of this many.
constexpr int kConversionPhases = 8;
// A bracket wider than twice the typical one and this much: a preempted read.
constexpr double kBracketSlackMs = 0.2;
// A sample that jumps off its neighbours by more than this many times
// their typical jump (and kJumpFloorMs): a late stamp.
constexpr double kJumpFactor = 8;
constexpr double kJumpFloorMs = 0.05;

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

double residual(const OffsetSample &s, const Line &l) {
    return s.offset_ms - (l.my + l.slope * (s.at_s - l.mx));
}

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

// The samples without the preempted ones: first those whose bracket is far
// wider than the typical one, then those that jump off the median of their
// (up to) four nearest neighbours' residuals by far more than is typical.
// A wandering rate bends the offsets slowly, so neighbours agree.
std::vector<OffsetSample> kept_samples(std::span<const OffsetSample> samples) {
    std::vector<double> widths;
    widths.reserve(samples.size());
    for (const OffsetSample &s : samples)
        widths.push_back(s.bracket_ms);
    const double widest = 2 * median(widths) + kBracketSlackMs;
    std::vector<OffsetSample> kept;
    kept.reserve(samples.size());
    for (const OffsetSample &s : samples)
        if (s.bracket_ms <= widest)
            kept.push_back(s);
    Line l;
    if (kept.size() < 5 || !fit_line(kept, l))
        return kept;
    const std::size_t n = kept.size();
    std::vector<double> r(n);
    for (std::size_t i = 0; i < n; ++i)
        r[i] = residual(kept[i], l);
    std::vector<double> jump(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The four nearest others: two either side where there are.
        const std::size_t from = std::min(i >= 2 ? i - 2 : 0, n - 5);
        std::array<double, 4> near{};
        std::size_t m = 0;
        for (std::size_t j = from; j < from + 5; ++j)
            if (j != i)
                near.at(m++) = r[j];
        std::sort(near.begin(), near.end());
        jump[i] = std::abs(r[i] - (near[1] + near[2]) / 2);
    }
    const double limit = std::max(kJumpFloorMs, kJumpFactor * 1.4826 * median(jump));
    std::vector<OffsetSample> calm;
    calm.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        if (jump[i] <= limit)
            calm.push_back(kept[i]);
    return calm;
}

// A quantile from its table for 1 to 30 degrees of freedom: between two
// whole numbers, the lower one's entry; below one, one's.
double tabled(const std::array<double, 30> &table, double dof) {
    return dof >= 1 ? table[static_cast<std::size_t>(dof) - 1] : table[0];
}

// chi-square's 5 % quantile for `dof` degrees of freedom (at least 1).
double chi2_quantile_05(double dof) {
    static constexpr std::array<double, 30> kTable{
        0.00393, 0.103,  0.352,  0.711,  1.145,  1.635,  2.167,  2.733,  3.325,  3.940,
        4.575,   5.226,  5.892,  6.571,  7.261,  7.962,  8.672,  9.390,  10.117, 10.851,
        11.591,  12.338, 13.091, 13.848, 14.611, 15.379, 16.151, 16.928, 17.708, 18.493};
    if (dof < static_cast<double>(kTable.size()))
        return tabled(kTable, dof); // the smaller, to be safe
    const double a = 2 / (9 * dof); // Wilson and Hilferty's cube
    const double c = 1 - a - kZ95 * std::sqrt(a);
    return dof * c * c * c;
}

// chi-square's 95 % quantile (Wilson and Hilferty's cube: above the true
// one for few degrees of freedom, which errs to the safe side here).
double chi2_quantile_95(double dof) {
    const double a = 2 / (9 * std::max(1.0, dof));
    const double c = 1 - a + kZ95 * std::sqrt(a);
    return dof * c * c * c;
}

// The compensation's steps as the data show them: the variance of the rate
// from one conversion to the next (ms/s squared), as its one-sided 95 %
// bounds. The run is cut into blocks of one period at
// kPhases offsets; the scatter of the blocks' slopes beyond what the
// timestamps' jitter gives them, averaged over the offsets, is the steps'
// variance times the share a block sees of them (it straddles two
// conversions). False when a run is too short for kMinBlocks at each.
struct Steps {
    double lower = 0;
    double upper = 0;
};

bool steps_shown(std::span<const OffsetSample> s, double jitter_var, Steps &steps) {
    const double span = s.back().at_s - s.front().at_s;
    double scatter_sum = 0;
    double jitter_sum = 0;
    double dof = 0;
    for (int phase = 0; phase < kPhases; ++phase) {
        const double offset = kCompensationPeriodS * phase / kPhases;
        const int k = static_cast<int>((span - offset) / kCompensationPeriodS);
        if (k < kMinBlocks)
            return false;
        std::vector<double> slopes;
        double jitter_part = 0;
        std::size_t begin = 0;
        for (int b = 0; b < k; ++b) {
            const double from = s.front().at_s + offset + b * kCompensationPeriodS;
            const double to = from + kCompensationPeriodS;
            while (begin < s.size() && s[begin].at_s < from)
                ++begin;
            std::size_t end = begin;
            while (end < s.size() && s[end].at_s < to)
                ++end;
            Line l;
            if (end - begin >= 3 && fit_line(s.subspan(begin, end - begin), l)) {
                slopes.push_back(l.slope);
                jitter_part += jitter_var / l.sxx;
            }
            begin = end;
        }
        const auto used = static_cast<double>(slopes.size());
        if (slopes.size() < kMinBlocks)
            return false;
        double mean = 0;
        for (const double x : slopes)
            mean += x;
        mean /= used;
        double scatter = 0;
        for (const double x : slopes)
            scatter += (x - mean) * (x - mean);
        scatter_sum += scatter / (used - 1);
        jitter_sum += jitter_part / used;
        // Neighbouring blocks that share a conversion are not independent,
        // nor are the offsets' blocks: two thirds of one offset's degrees of
        // freedom, to be safe.
        dof = (used - 1) * 2 / 3;
    }
    const double scatter = scatter_sum / kPhases;
    const double jitter = jitter_sum / kPhases;
    steps.lower = (scatter * dof / chi2_quantile_95(dof) - jitter) / kBlockShare;
    steps.upper = (scatter * dof / chi2_quantile_05(dof) - jitter) / kBlockShare;
    return true;
}

// What the conversions' steps weigh in the slope: the slope's variance for
// steps of unit variance, at the worst of kConversionPhases placements of
// the conversions. A step u over [a, a + L) adds u * clamp(t - a, 0, L) to
// the offsets, so the slope by sum_i w_i y_i, w_i = (t_i - mx) / sxx, moves
// by u * sum_i w_i clamp(t_i - a, 0, L).
double steps_weight(std::span<const OffsetSample> s, const Line &line) {
    const std::size_t n = s.size();
    std::vector<double> pw(n + 1, 0); // sums of w_i and of w_i t_i before i
    std::vector<double> pwt(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const double w = (s[i].at_s - line.mx) / line.sxx;
        pw[i + 1] = pw[i] + w;
        pwt[i + 1] = pwt[i] + w * s[i].at_s;
    }
    const double length = kCompensationPeriodS;
    double worst = 0;
    for (int phase = 0; phase < kConversionPhases; ++phase) {
        double sum = 0;
        std::size_t ja = 0;
        const double first = s.front().at_s - length * phase / kConversionPhases;
        const auto conversions = static_cast<int>((s.back().at_s - first) / length) + 1;
        for (int k = 0; k < conversions; ++k) {
            const double a = first + k * length;
            const double b = a + length;
            while (ja < n && s[ja].at_s < a)
                ++ja;
            std::size_t jb = ja;
            while (jb < n && s[jb].at_s < b)
                ++jb;
            const double c =
                (pwt[jb] - pwt[ja]) - a * (pw[jb] - pw[ja]) + length * (pw[n] - pw[jb]);
            sum += c * c;
        }
        worst = std::max(worst, sum);
    }
    return worst;
}

} // namespace

Drift fit_drift(std::span<const OffsetSample> samples) {
    Drift d;
    d.samples = samples.size();
    const std::vector<OffsetSample> kept = kept_samples(samples);
    d.dropped = samples.size() - kept.size();
    Line line;
    if (!fit_line(kept, line))
        return d;
    const auto n = static_cast<double>(kept.size());
    d.known = true;
    d.ppm = line.slope * kPpmPerMsPerS;
    d.span_s = kept.back().at_s - kept.front().at_s;
    d.uncertainty_ppm = INFINITY;
    d.wander_ppm = kWanderPriorPpm;
    if (kept.size() < 3)
        return d;
    // The scatter about the line, and the timestamps' own jitter from the
    // differences of neighbouring residuals (a wandering rate bends the
    // offsets slowly; from one sample to the next it adds almost nothing).
    double ss = 0;
    double ds = 0;
    double prev = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const double r = residual(kept[i], line);
        ss += r * r;
        if (i > 0)
            ds += (r - prev) * (r - prev);
        prev = r;
    }
    const double jitter_var = ds / (2 * (n - 1));
    const double scatter_var = ss / (n - 2) / line.sxx;
    // The steps' variance: the prior's, unless the run shows its own
    // smaller (their upper bound below it) or larger (the lower above).
    const double prior = kWanderPriorPpm / kPpmPerMsPerS;
    double steps_var = prior * prior / 3;
    if (Steps st; steps_shown(kept, jitter_var, st))
        steps_var = std::max(st.lower, std::min(steps_var, std::max(0.0, st.upper)));
    d.wander_ppm = std::sqrt(3 * steps_var) * kPpmPerMsPerS;
    const double wander_var = steps_var * steps_weight(kept, line);
    const double scatter_half = t_quantile_975(n - 2) * std::sqrt(scatter_var);
    const double wander_half = kZ975 * std::sqrt(wander_var);
    d.uncertainty_ppm =
        std::max(kMinUncertaintyPpm, std::hypot(scatter_half, wander_half) * kPpmPerMsPerS);
    return d;
}

double t_quantile_975(double dof) {
    static constexpr std::array<double, 30> kTable{
        12.706, 4.303, 3.182, 2.776, 2.571, 2.447, 2.365, 2.306, 2.262, 2.228,
        2.201,  2.179, 2.160, 2.145, 2.131, 2.120, 2.110, 2.101, 2.093, 2.086,
        2.080,  2.074, 2.069, 2.064, 2.060, 2.056, 2.052, 2.048, 2.045, 2.042};
    if (dof < static_cast<double>(kTable.size()))
        return tabled(kTable, dof); // the larger t, to be safe
    // The Cornish-Fisher expansion about the normal's 1.95996.
    constexpr double z = 1.959964;
    const double z3 = z * z * z;
    const double z5 = z3 * z * z;
    return z + (z3 + z) / (4 * dof) + (5 * z5 + 16 * z3 + 3 * z) / (96 * dof * dof);
}

bool drift_enough(const Drift &d) {
    return d.known && d.samples - d.dropped >= kMinSamples && d.span_s >= kMinSpanS;
}

bool measurement_done(const Drift &d, double target_ppm) {
    return drift_enough(d) && d.uncertainty_ppm <= target_ppm * kUncertaintyShareOfTarget;
}

bool target_reached(double ppm, double uncertainty_ppm, double target_ppm) {
    return std::abs(ppm) + uncertainty_ppm <= target_ppm;
}

double learned_step(double drift_before, int aging_before, double drift_after, int aging_after) {
    if (aging_before == aging_after)
        return NAN;
    // A larger offset slows the chip: the drift falls as the offset rises.
    const double step = (drift_before - drift_after) / (aging_after - aging_before);
    return plausible_ppm_per_step(step) ? step : NAN;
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
