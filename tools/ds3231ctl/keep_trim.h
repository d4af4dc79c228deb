// The keeper's trim of the aging offset, as decisions: when the drift it
// measured says to write another offset, which one, and what step a trim
// taught. keep_trimmer.h does what they decide.
#pragma once

#include "drift.h"

#include <cmath>

namespace ds3231ctl {

// A trim needs a stretch that spans this many of the chip's conversions:
// the interval holds the compensation's wander only once the run shows
// the chip's steps.
inline constexpr int kTrimConversions = 5;
inline constexpr double kTrimMinSpanS = kTrimConversions * kCompensationPeriodS;
// A step learned from a trim is kept when its own 95 % uncertainty is at
// most this share of it.
inline constexpr double kTrimStepShare = 0.2;

struct TrimRules {
    bool enabled = true;
    double rest_s = 3600; // measured time between two trims, at least
};

// What the keeper knows when it decides.
struct TrimView {
    bool synced = false;
    // The drift of the stretch measured since the last write of the chip
    // (the keeper's, or another program's: the stretch restarts there).
    Drift fit;
    int aging = 0; // the register now
    double ppm_per_step = kDefaultPpmPerAgingStep;
    double since_trim_s = INFINITY; // measured since the last trim
};

// The aging offset to write now: `view.aging` when none is due. While the
// system clock is synchronized, the offset that cancels the measured drift
// when its 95 % interval excludes zero by more than half a step, over at
// least kTrimMinSpanS, once `rules.rest_s` have been measured since the
// last trim. While not, nothing is measured, and the offset stays as it
// is: what the keeper has learned of the chip would decide it here.
int trim_code(const TrimRules &rules, const TrimView &view);

// One side of a trim: the drift measured at an offset.
struct TrimSide {
    double ppm = 0;
    double uncertainty_ppm = INFINITY;
    int aging = 0;
};

// The ppm one aging step moves the rate by, from the drift before a trim
// and the drift measured since (over at least kTrimMinSpanS): NaN while
// that is too short, when the step is implausible (learned_step), or when
// its uncertainty is more than kTrimStepShare of it.
double step_from_trim(const TrimSide &before, const TrimSide &after, double after_span_s);

} // namespace ds3231ctl
