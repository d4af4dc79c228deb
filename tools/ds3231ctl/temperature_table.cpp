/*
 * Merges fitted drift rates into temperature bins, then answers which rate holds at a temperature
 * and which aging codes cancel it. learn_rates() and note_step() fill the table through bin_at(),
 * which keeps the bins sorted and unique; rate_at() depends on that order, and aging_plan() builds
 * on rate_at(). Rates are stored as at aging 0, so a plan holds absolute codes, not changes to the
 * current one. An infinite uncertainty marks a bin without a rate and keeps it out of the fits.
 */
#include "temperature_table.h"

#include "calibration_record.h"
#include "command_line.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace ds3231ctl {

namespace {

// The two-sided 95 % point of the normal distribution: dividing a half-width by it gives a
// standard deviation, multiplying goes back.
constexpr double kZ975 = 1.959964;

// Finds the bin or inserts an empty one at its sorted place. An insertion can move the vector's
// storage, so the reference holds only until the next one.
TemperatureBin &bin_at(TemperatureTable &t, int index) {
    auto it = std::lower_bound(t.bins.begin(), t.bins.end(), index,
                               [](const TemperatureBin &b, int i) { return b.index < i; });
    if (it == t.bins.end() || it->index != index) {
        TemperatureBin b;
        b.index = index;
        b.uncertainty_ppm = INFINITY;
        it = t.bins.insert(it, b);
    }
    return *it;
}

// A bin's middle in degrees C: the mean of its two quarters.
double middle_celsius(int index) { return bin_low_celsius(index) + 0.125; }

// Rejects bins that hold only an aging step, and a zero uncertainty, which would make the weight
// in weighted_line() infinite.
bool usable(const TemperatureBin &b) {
    return b.seconds > 0 && std::isfinite(b.uncertainty_ppm) && b.uncertainty_ppm > 0;
}

// Weighted least squares of rate over temperature through `bins`: a line
// with two or more, their mean with one. The value at `celsius`, its 95 %
// half-width, and the bins' scatter about it (0 below three).
TableRate weighted_line(const std::vector<const TemperatureBin *> &bins, double celsius) {
    // The caller must pass at least one usable bin, or the total weight is 0 and the means divide
    // by it.
    double sw = 0;
    double sx = 0;
    double sy = 0;
    for (const TemperatureBin *b : bins) {
        const double sigma = b->uncertainty_ppm / kZ975;
        const double w = 1 / (sigma * sigma);
        sw += w;
        sx += w * middle_celsius(b->index);
        sy += w * b->rate_ppm;
    }
    const double mx = sx / sw;
    const double my = sy / sw;
    // Distances are taken from the weighted mean temperature, which makes the errors of mean and
    // slope independent; their variances can then simply be added below.
    double sxx = 0;
    double sxy = 0;
    for (const TemperatureBin *b : bins) {
        const double sigma = b->uncertainty_ppm / kZ975;
        const double w = 1 / (sigma * sigma);
        const double dx = middle_celsius(b->index) - mx;
        sxx += w * dx * dx;
        sxy += w * dx * (b->rate_ppm - my);
    }
    const double slope = bins.size() >= 2 && sxx > 0 ? sxy / sxx : 0;
    const double dx = celsius - mx;
    double var = 1 / sw;
    if (bins.size() >= 2 && sxx > 0)
        var += dx * dx / sxx;
    double scatter = 0;
    if (bins.size() >= 3) {
        double ss = 0;
        for (const TemperatureBin *b : bins) {
            const double r = b->rate_ppm - (my + slope * (middle_celsius(b->index) - mx));
            ss += r * r;
        }
        // Two degrees of freedom go to the line's mean and slope, hence at least three bins. The
        // residuals are unweighted, so a precise bin counts no more here than a rough one.
        scatter = std::sqrt(ss / static_cast<double>(bins.size() - 2));
    }
    TableRate out;
    out.ppm = my + slope * dx;
    out.uncertainty_ppm = std::hypot(kZ975 * std::sqrt(var), kZ975 * scatter);
    out.source = RateSource::overall;
    return out;
}

} // namespace

int learn_rates(TemperatureTable &table, std::span<const TemperatureSample> samples, int aging,
                double ppm_per_step) {
    if (!plausible_ppm_per_step(ppm_per_step))
        return -EINVAL;
    // All samples are checked before the table is touched, so a refusal leaves it unchanged.
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const TemperatureSample &s = samples[i];
        if (!std::isfinite(s.offset.at_s) || !std::isfinite(s.offset.offset_ms) ||
            !std::isfinite(s.offset.bracket_ms) || s.quarters < kMinQuarters ||
            s.quarters > kMaxQuarters || (i > 0 && !(s.offset.at_s > samples[i - 1].offset.at_s)))
            return -EINVAL;
    }
    int credited = 0;
    std::vector<OffsetSample> stretch;
    // A stretch is a run of neighbouring samples in one bin, not all samples of that bin: quarters
    // 100, 101, 102, 101 fall in bins 50, 50, 51, 50 and give three stretches.
    for (std::size_t begin = 0; begin < samples.size();) {
        const int index = bin_of(samples[begin].quarters);
        std::size_t end = begin;
        stretch.clear();
        while (end < samples.size() && bin_of(samples[end].quarters) == index)
            stretch.push_back(samples[end++].offset);
        // Moved on before the fit, since the continue below would otherwise repeat the same
        // stretch forever.
        begin = end;
        const Drift d = fit_drift(stretch);
        if (!drift_enough(d) || !std::isfinite(d.uncertainty_ppm))
            continue;
        // Looked up only after the fit is accepted, so a rejected stretch adds no empty bin.
        TemperatureBin &b = bin_at(table, index);
        const double step = b.ppm_per_step > 0 ? b.ppm_per_step : ppm_per_step;
        // At aging A the chip runs A steps slower than at 0.
        const double rate = d.ppm + step * aging;
        const double w = 1 / (d.uncertainty_ppm * d.uncertainty_ppm);
        // A new bin has weight 0, so its first stretch sets the rate alone. With 0.2 ppm held and
        // 0.1 ppm new, the weights are 25 and 100: the rate moves four fifths of the way and the
        // uncertainty becomes about 0.089.
        const double held = std::isfinite(b.uncertainty_ppm) && b.uncertainty_ppm > 0
                                ? 1 / (b.uncertainty_ppm * b.uncertainty_ppm)
                                : 0;
        b.rate_ppm = (held * b.rate_ppm + w * rate) / (held + w);
        b.uncertainty_ppm = 1 / std::sqrt(held + w);
        b.seconds += d.span_s;
        // Rounded up per stretch, so two stretches of one and a half periods add four conversions,
        // not three.
        b.conversions += static_cast<std::size_t>(std::ceil(d.span_s / kCompensationPeriodS));
        ++credited;
    }
    return credited;
}

// Replaces an earlier step and may create a bin that has no rate. Rates already credited with
// another step are not recomputed.
int note_step(TemperatureTable &table, int quarters, double ppm_per_step) {
    if (!plausible_ppm_per_step(ppm_per_step) || quarters < kMinQuarters || quarters > kMaxQuarters)
        return -EINVAL;
    bin_at(table, bin_of(quarters)).ppm_per_step = ppm_per_step;
    return 0;
}

// The pointer leads into table.bins and goes stale once a bin is inserted.
const TemperatureBin *find_bin(const TemperatureTable &table, int index) {
    for (const TemperatureBin &b : table.bins)
        if (b.index == index)
            return &b;
    return nullptr;
}

bool bin_measured(const TemperatureBin &bin) {
    return usable(bin) && bin.seconds >= kMinBinSeconds;
}

const char *rate_source_name(RateSource source) {
    switch (source) {
    case RateSource::measured:
        return "measured";
    case RateSource::neighbours:
        return "neighbours";
    case RateSource::overall:
        return "overall";
    case RateSource::none:
        break;
    }
    return "none";
}

TableRate rate_at(const TemperatureTable &table, int quarters) {
    const int index = bin_of(quarters);
    const TemperatureBin *below = nullptr;
    const TemperatureBin *above = nullptr;
    std::vector<const TemperatureBin *> measured;
    std::vector<const TemperatureBin *> with_data;
    for (const TemperatureBin &b : table.bins) {
        if (usable(b))
            with_data.push_back(&b);
        if (!bin_measured(b))
            continue;
        measured.push_back(&b);
        if (b.index == index)
            return {b.rate_ppm, b.uncertainty_ppm, RateSource::measured};
        // With rising indexes the last bin below and the first one above are the nearest on each
        // side.
        if (b.index < index)
            below = &b;
        else if (above == nullptr)
            above = &b;
    }
    if (below != nullptr && above != nullptr) {
        // For bin 51 between measured bins 50 and 54, f is 0.25: rates 1.0 and 2.0 give 1.25, and
        // uncertainties 0.1 and 0.3 give 0.15 plus 0.5 for the difference, 0.65.
        const double f = static_cast<double>(index - below->index) /
                         static_cast<double>(above->index - below->index);
        const double diff = above->rate_ppm - below->rate_ppm;
        return {below->rate_ppm + f * diff,
                (1 - f) * below->uncertainty_ppm + f * above->uncertainty_ppm + std::abs(diff) / 2,
                RateSource::neighbours};
    }
    // Reached when measured bins lie on one side at most, so the line may extrapolate. Bins with
    // too little data count only when no bin is measured.
    const auto &fit = measured.empty() ? with_data : measured;
    if (fit.empty())
        return {NAN, INFINITY, RateSource::none};
    return weighted_line(fit, middle_celsius(index));
}

bool aging_plan(const TemperatureTable &table, int quarters, double ppm_per_step, AgingPlan &plan) {
    plan = AgingPlan{};
    plan.rate = rate_at(table, quarters);
    if (plan.rate.source == RateSource::none)
        return false;
    const TemperatureBin *b = find_bin(table, bin_of(quarters));
    plan.step_learned = b != nullptr && plausible_ppm_per_step(b->ppm_per_step);
    plan.step_ppm = plan.step_learned                      ? b->ppm_per_step
                    : plausible_ppm_per_step(ppm_per_step) ? ppm_per_step
                                                           : kDefaultPpmPerAgingStep;
    // A fast chip wants a larger offset: positive slows it.
    plan.wanted = std::clamp(plan.rate.ppm / plan.step_ppm, static_cast<double>(kAgingMin),
                             static_cast<double>(kAgingMax));
    plan.nearest = suggested_aging(0, plan.rate.ppm, plan.step_ppm);
    plan.low = static_cast<int>(std::floor(plan.wanted));
    // A wanted offset of 12.3 gives codes 12 and 13 with a share of 0.3. At the upper clamp both
    // codes are equal and the share is 0, so dithering stays on one code.
    plan.high = std::min(plan.low + 1, kAgingMax);
    plan.high_share = plan.high == plan.low ? 0 : plan.wanted - plan.low;
    return true;
}

int dithered_code(const AgingPlan &plan, std::int64_t n) {
    if (n < 0)
        return plan.low;
    // The highs due among the first k conversions. The choice depends on n alone, with no state
    // kept between calls: a share of 0.25 makes n = 3, 7, 11 high.
    const auto highs = [&](std::int64_t k) {
        return static_cast<std::int64_t>(std::floor(plan.high_share * static_cast<double>(k)));
    };
    return highs(n + 1) > highs(n) ? plan.high : plan.low;
}

} // namespace ds3231ctl
