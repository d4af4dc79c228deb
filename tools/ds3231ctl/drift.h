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
};

// The least-squares slope of the offset over time, in ppm.
Drift fit_drift(std::span<const OffsetSample> samples);

// The aging offset that would cancel `ppm` from the offset `aging` now:
// a step slows the chip by about 0.1 ppm; clamped to -128..127.
int suggested_aging(int aging, double ppm);

} // namespace ds3231ctl
