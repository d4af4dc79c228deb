// The drift of the chip against the system clock from samples of their
// difference, and the aging offset that would cancel it.
#pragma once

#include <cstddef>
#include <span>

namespace ds3231ctl {

// One sample: chip minus system time (ms) at a moment of the system clock
// (s), and how wide the moment's bracket was (ms; 0 when the kernel stamped
// it): a read that took long, preempted, has a wide bracket.
struct OffsetSample {
    double at_s = 0;
    double offset_ms = 0;
    double bracket_ms = 0;
};

struct Drift {
    bool known = false; // two samples at different moments, at least
    double ppm = 0;     // + the chip runs fast
    double span_s = 0;  // from the first sample to the last
    // The half-width of the 95 % interval of the chip's mean rate, in ppm
    // (at least kMinUncertaintyPpm); infinite with fewer than three samples.
    double uncertainty_ppm = 0;
    std::size_t samples = 0; // taken
    std::size_t dropped = 0; // of them, left out: preempted reads
    // The bound the fit took for the rate's wander at each compensation
    // (ppm, +-): kWanderPriorPpm until the run shows the chip's own smaller.
    double wander_ppm = 0;
};

inline constexpr double kMinUncertaintyPpm = 0.001;
// The chip's temperature compensation converts every 64 s and steps the
// rate at each conversion; until a run spans enough of them to show its
// chip's steps, they are taken to be up to this much either way.
inline constexpr double kWanderPriorPpm = 0.5;
inline constexpr double kCompensationPeriodS = 64;

// The least-squares slope of the offset over time, in ppm, with the 95 %
// uncertainty of the chip's mean rate: the slope's error from the scatter
// about the line (Student's t, n - 2 degrees of freedom), and the mean of
// the compensation's steps over the conversions the run spans, bounded by
// kWanderPriorPpm unless the run shows its chip's steps smaller. Samples
// whose bracket is far wider than the others', or that jump off their
// neighbours by far more than the others do, are left out. Give moments
// relative to the first sample: epoch-sized ones lose the microseconds in
// a double.
Drift fit_drift(std::span<const OffsetSample> samples);

// A drift needs this much: fewer samples, or a shorter span, say nothing.
inline constexpr std::size_t kMinSamples = 3;
inline constexpr double kMinSpanS = 10;
bool drift_enough(const Drift &d);

// calibrate: a measurement ends once its uncertainty is at most this share
// of the target, leaving the rest of the target to the drift itself.
inline constexpr double kUncertaintyShareOfTarget = 0.5;
// Whether a measurement toward `target_ppm` may end with `d`.
bool measurement_done(const Drift &d, double target_ppm);
// Whether a drift of `ppm` +- `uncertainty_ppm` is within `target_ppm`: its
// whole interval, which holds the wander of the rate over the span.
bool target_reached(double ppm, double uncertainty_ppm, double target_ppm);

// What one aging step moved the rate by, from a drift measured at one
// offset and then at another: NaN at one offset, and outside 0.02..1 ppm
// (a measurement was disturbed: the temperature moved, the rate wandered).
double learned_step(double drift_before, int aging_before, double drift_after, int aging_after);

// Student's t at 97.5 % (the half-width of a two-sided 95 % interval) for
// `dof` degrees of freedom (at least 1).
double t_quantile_975(double dof);

// What an aging step moves the rate by, until a chip's own is learned.
inline constexpr double kDefaultPpmPerAgingStep = 0.1;

// The aging offset that would cancel `ppm` from the offset `aging` now:
// a step slows the chip by `ppm_per_step`; clamped to -128..127.
int suggested_aging(int aging, double ppm, double ppm_per_step = kDefaultPpmPerAgingStep);

} // namespace ds3231ctl
