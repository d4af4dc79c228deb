// The drift of the chip against the system clock from samples of their
// difference, and the aging offset that would cancel it.
#pragma once

#include <cstddef>
#include <span>

namespace ds3231ctl {

// One sample: chip minus system time (ms) at a moment of the system clock (s).
struct OffsetSample {
    double at_s = 0;
    double offset_ms = 0;
};

struct Drift {
    bool known = false; // two samples at different moments, at least
    double ppm = 0;     // + the chip runs fast
    double span_s = 0;  // from the first sample to the last
    // The half-width of the slope's 95 % interval, in ppm (at least
    // kMinUncertaintyPpm); infinite with fewer than three samples.
    double uncertainty_ppm = 0;
    std::size_t samples = 0;
};

inline constexpr double kMinUncertaintyPpm = 0.001;

// The least-squares slope of the offset over time, in ppm, with its
// uncertainty: the slope's error from the scatter about the line, plus,
// over runs of three compensation periods (64 s) or more, the chip's rate
// wandering between them (the scatter of the periods' slopes beyond what
// the timestamps' jitter explains), with Student's t for the degrees of
// freedom of the larger part. Give moments relative to the first sample:
// epoch-sized ones lose the microseconds in a double.
Drift fit_drift(std::span<const OffsetSample> samples);

// Student's t at 97.5 % (the half-width of a two-sided 95 % interval) for
// `dof` degrees of freedom (at least 1).
double t_quantile_975(double dof);

// What an aging step moves the rate by, until a chip's own is learned.
inline constexpr double kDefaultPpmPerAgingStep = 0.1;

// The aging offset that would cancel `ppm` from the offset `aging` now:
// a step slows the chip by `ppm_per_step`; clamped to -128..127.
int suggested_aging(int aging, double ppm, double ppm_per_step = kDefaultPpmPerAgingStep);

} // namespace ds3231ctl
