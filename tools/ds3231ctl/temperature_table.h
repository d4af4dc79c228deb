// The chip's rate learned per temperature: what its compensation leaves
// at each temperature, in bins of 0.5 degrees C (two of the converter's
// quarters each), from the samples of synchronized measurements tagged
// with the temperature the chip's conversions measured; the rate the
// table gives at a temperature (a bin with too little data borrows), and
// the aging offset that cancels it there, dithered between two codes.
// Plain data and functions: no I/O.
#pragma once

#include "drift.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ds3231ctl {

// Degrees C in the converter's quarters: 4 a degree.
inline constexpr int kQuartersPerBin = 2;
inline constexpr int kMinQuarters = -512; // the converter's 10-bit range
inline constexpr int kMaxQuarters = 511;
// A bin with less than this many seconds of data borrows its rate.
inline constexpr double kMinBinSeconds = 600;

struct TemperatureBin {
    int index = 0; // covers index * 0.5 degrees C up to 0.5 more
    // The weighted mean of its stretches' rates, as at aging offset 0
    // (ppm, + runs fast), and the 95 % half-width of that mean.
    double rate_ppm = 0;
    double uncertainty_ppm = 0;
    double seconds = 0;          // the stretches' spans
    std::size_t conversions = 0; // the chip's 64 s conversions they span
    // The aging step measured at this temperature (ppm); 0: none.
    double ppm_per_step = 0;
    bool operator==(const TemperatureBin &) const = default;
};

struct TemperatureTable {
    std::vector<TemperatureBin> bins; // by rising index, each index once
    bool operator==(const TemperatureTable &) const = default;
};

// The bin of a temperature in quarters (rounding down), and a bin's lowest
// temperature in degrees C.
constexpr int bin_of(int quarters) {
    return quarters >= 0 ? quarters / kQuartersPerBin : -((-quarters + 1) / kQuartersPerBin);
}
constexpr double bin_low_celsius(int index) { return index * kQuartersPerBin / 4.0; }
static_assert(bin_of(101) == 50 && bin_of(-1) == -1 && bin_of(-2) == -1 && bin_of(-3) == -2);

// A sample of the chip against the system clock and the temperature
// (quarters) the chip's last conversion before it measured.
struct TemperatureSample {
    OffsetSample offset;
    int quarters = 0;
};

// Learns from the samples of one synchronized measurement, in rising time,
// taken at the aging offset `aging`: each stretch of samples in one bin is
// fitted (fit_drift) and its rate, brought to aging 0 by the bin's step
// (else `ppm_per_step`), credited to the bin with weight 1 / u^2. A stretch
// too short for a drift (drift_enough) is left out. The stretches
// credited, or -EINVAL (nothing learned) for moments that do not rise or
// are not finite, a temperature outside the converter's range, or a step
// that is not plausible_ppm_per_step.
int learn_rates(TemperatureTable &table, std::span<const TemperatureSample> samples, int aging,
                double ppm_per_step);

// Notes an aging step measured at a temperature (plausible ones only):
// 0, or -EINVAL.
int note_step(TemperatureTable &table, int quarters, double ppm_per_step);

// The bin of `index`, or nullptr.
const TemperatureBin *find_bin(const TemperatureTable &table, int index);

// Whether a bin has data enough to give its own rate.
bool bin_measured(const TemperatureBin &bin);

enum class RateSource {
    measured,   // the bin's own data
    neighbours, // linear between the nearest measured bins either side
    overall,    // the weighted line through the measured bins (their mean
                // with one; with none, the mean of every bin with data)
    none,       // the table holds no data
};
const char *rate_source_name(RateSource source); // "measured", ...

struct TableRate {
    double ppm = 0; // as at aging 0
    double uncertainty_ppm = 0;
    RateSource source = RateSource::none;
};

// The table's rate in the bin of `quarters`. Between two measured bins
// the uncertainty is theirs, interpolated, and half their difference for
// how the curve may bend between them; from the overall line, the line's
// own 95 % uncertainty there and the measured bins' scatter about it.
TableRate rate_at(const TemperatureTable &table, int quarters);

// The aging offset that cancels the table's rate at a temperature: the
// exact (fractional) offset wanted, and a plan for dithering between the
// two codes around it, `high` on a share `high_share` of the conversions
// and `low` on the rest, so that the mean cancels below one step.
struct AgingPlan {
    double wanted = 0;         // rate / step
    int nearest = 0;           // the single code nearest (suggested_aging)
    int low = 0;               // floor of wanted, within -128..127
    int high = 0;              // low + 1 (low at the register's end)
    double high_share = 0;     // 0 <= share < 1
    double step_ppm = 0;       // the step used
    bool step_learned = false; // the bin's own step (else the one given)
    TableRate rate;
};

// False when the table holds no data. The step is the bin's where it has
// one, else `ppm_per_step` when plausible, else kDefaultPpmPerAgingStep.
bool aging_plan(const TemperatureTable &table, int quarters, double ppm_per_step, AgingPlan &plan);

// The code for the chip's conversion number `n` (0, 1, ...) under the
// plan: `high` on every conversion where the running count of highs falls
// behind share * (n + 1), so that any n conversions hold within one of
// share * n highs.
int dithered_code(const AgingPlan &plan, std::int64_t n);

} // namespace ds3231ctl
